"""TLS through set_tls and set_handshake_timeout: a verified exchange with the peer's identity,
mutual TLS refused from on_event, bad settings, plaintext peers and silent handshakes."""
import errno
import re
import shutil
import socket
import subprocess
from typing import Any, Dict, List, Optional, Tuple

import pytest

import norv_ipc
from conftest import Channels, Recorder, budget, received, wait_for


@pytest.fixture(scope="module")
def pki(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """A CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl."""
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command")
    d = tmp_path_factory.mktemp("pki")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]

    def run(*args: Any) -> None:
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True,
                       timeout=budget(30))

    run("req", "-x509", *ec, "-keyout", "ca.key", "-subj", "/CN=test-ca", "-days", "30",
        "-out", "ca.crt")
    for name, san in (("server", "IP:127.0.0.1"), ("client", "")):
        run("req", "-new", *ec, "-keyout", name + ".key", "-subj", "/CN=" + name,
            "-out", name + ".csr")
        extra = []
        if san:
            (d / (name + ".ext")).write_text("subjectAltName=%s\n" % san)
            extra = ["-extfile", name + ".ext"]
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", *extra, "-out", name + ".crt")
    return {name: str(d / name) for name in ("ca.crt", "server.crt", "server.key",
                                              "client.crt", "client.key")}


def tls_channel(channels: Channels, **options: Any) -> Any:
    ch = channels()
    try:
        ch.set_tls(**options)
    except OSError as e:
        if e.errno == errno.ENOTSUP:
            pytest.skip("the library was built without TLS")
        raise
    return ch


def test_a_verified_exchange_and_the_peer_identity(channels: Channels, pki: Dict[str, str]) -> None:
    server = tls_channel(channels, certificate_file=pki["server.crt"],
                         key_file=pki["server.key"], verify_peer=norv_ipc.TLS_VERIFY_NONE)
    events = Recorder()
    server.on_event(events)
    port = server.listen(0).port
    client = tls_channel(channels, ca_file=pki["ca.crt"])
    conn = client.connect(port)
    assert re.fullmatch("sha256=[0-9A-F]{64};subject=CN=server", conn.peer_identity())
    client.send(conn, b"secret", value1=9)
    p = received(server, 10)
    assert (p.data, p.value1) == (b"secret", 9)
    server.send(p.connection, b"reply")
    assert received(client, 10).data == b"reply"
    assert any(k == norv_ipc.LISTEN_SECURED for k, _, _ in events.snapshot())
    with pytest.raises(OSError) as caught:  # The client sent no certificate.
        p.connection.peer_identity()
    assert caught.value.errno == errno.ENOENT


def test_mutual_tls_peer_refused_from_on_event(channels: Channels, pki: Dict[str, str]) -> None:
    server = tls_channel(channels, certificate_file=pki["server.crt"],
                         key_file=pki["server.key"], ca_file=pki["ca.crt"])
    identities = Recorder()
    events = Recorder()

    def on_event(kind: int, conn: Optional[norv_ipc.Connection], text: Optional[str]) -> Any:
        events(kind, conn, text)
        if kind == norv_ipc.LISTEN_SECURED:
            assert conn is not None
            identities(conn.peer_identity())
            return True  # Refuse it: pinning would compare the fingerprint here.
        return False

    server.on_event(on_event)
    port = server.listen(0).port
    client = tls_channel(channels, certificate_file=pki["client.crt"],
                         key_file=pki["client.key"], ca_file=pki["ca.crt"])
    ended = Recorder()
    client.on_end(ended)
    try:
        client.connect(port)
    except OSError as e:  # The refusal may reach the client inside its handshake.
        assert e.errno in (errno.EACCES, errno.ECONNRESET, errno.EPROTO)
    else:
        assert ended.wait_count(1)
    assert re.fullmatch("sha256=[0-9A-F]{64};subject=CN=client", identities.snapshot()[0])
    assert wait_for(lambda: any(k == norv_ipc.LISTEN_REJECTED for k, _, _ in events.snapshot()))


def test_bad_settings_plaintext_peers_and_silent_handshakes(channels: Channels, pki: Dict[str, str]) -> None:
    ch = channels()
    none = norv_ipc.TLS_VERIFY_NONE
    bad: List[Tuple[Dict[str, Any], int]] = [
        ({"certificate_file": pki["server.crt"] + ".missing", "key_file": pki["server.key"],
          "verify_peer": none}, errno.ENOENT),
        ({"certificate_file": pki["server.crt"], "key_file": pki["client.key"],
          "verify_peer": none}, errno.EINVAL),
        # A verifying server needs its own trust anchors, not the system's.
        ({"certificate_file": pki["server.crt"], "key_file": pki["server.key"]}, errno.EINVAL),
        ({"verify_peer": 7}, errno.EINVAL)]
    for options, code in bad:
        with pytest.raises(OSError) as caught:
            ch.set_tls(**options)
        assert caught.value.errno in (code, errno.ENOTSUP)
    server = tls_channel(channels, certificate_file=pki["server.crt"],
                         key_file=pki["server.key"], verify_peer=norv_ipc.TLS_VERIFY_NONE)
    server.set_handshake_timeout(0.2)
    events = Recorder()
    server.on_event(events)
    port = server.listen(0).port

    def rejected() -> Any:
        return [t for k, _, t in events.snapshot() if k == norv_ipc.LISTEN_REJECTED]

    plain = channels()
    ended = Recorder()
    plain.on_end(ended)
    plain.send(plain.connect(port), b"not a handshake")
    assert ended.wait_count(1)
    assert wait_for(lambda: len(rejected()) == 1)
    silent = socket.create_connection(("127.0.0.1", port), timeout=budget(5))
    try:
        assert wait_for(lambda: len(rejected()) == 2)
        assert "handshake timeout" in rejected()[1]
    finally:
        silent.close()
    tls_channel(channels, enabled=False)  # Back to plaintext: no error.


def test_a_certificate_that_fails_the_check_raises_tls_error(channels: Channels,
                                                              pki: Dict[str, str]) -> None:
    server = tls_channel(channels, certificate_file=pki["server.crt"],
                         key_file=pki["server.key"], verify_peer=norv_ipc.TLS_VERIFY_NONE)
    port = server.listen(0).port
    # Trusting only the client's certificate, the client cannot verify the server's.
    client = tls_channel(channels, ca_file=pki["client.crt"])
    with pytest.raises(norv_ipc.TLSError) as caught:
        client.connect(port)
    assert isinstance(caught.value, OSError) and caught.value.errno == errno.EACCES
    assert "TLS handshake" in caught.value.strerror and "verify" in caught.value.strerror


def test_encrypted_key_password_and_groups(channels: Channels, pki: Dict[str, str],
                                           tmp_path: Any) -> None:
    encrypted = str(tmp_path / "server-encrypted.key")
    subprocess.run(["openssl", "pkey", "-in", pki["server.key"], "-aes256", "-passout",
                    "pass:s3cret", "-out", encrypted], check=True, capture_output=True,
                   timeout=budget(30))
    server = tls_channel(channels)
    options: Dict[str, Any] = dict(certificate_file=pki["server.crt"], key_file=encrypted,
                                   verify_peer=norv_ipc.TLS_VERIFY_NONE)
    attempts: List[Tuple[Optional[str], int]] = [(None, errno.EINVAL),
                                                 ("wrong", errno.EKEYREJECTED)]
    for password, code in attempts:
        with pytest.raises(OSError) as caught:
            server.set_tls(key_password=password, **options)
        assert caught.value.errno == code
    with pytest.raises(OSError) as caught:
        server.set_tls(groups="X25519:no-such-group", key_password="s3cret", **options)
    assert caught.value.errno == errno.EINVAL
    server.set_tls(groups="P-256", key_password="s3cret", **options)
    port = server.listen(0).port
    client = tls_channel(channels, ca_file=pki["ca.crt"], groups="P-256")
    conn = client.connect(port)
    assert re.fullmatch("sha256=[0-9A-F]{64};subject=CN=server", conn.peer_identity())
