#!/usr/bin/env bash
# The TLS configuration of a listener as an outside scanner sees it (sslscan): TLS 1.2 and 1.3
# only, no renegotiation, TLS 1.2 ciphers with forward secrecy and AEAD only, key exchange
# groups X25519, P-256 and P-384 only, the certificate ECDSA P-256; all of it under a host
# OpenSSL configuration that asks for the opposite. The listener is the norv-ipc tool's, with certificates made here. Exits 77
# (skipped) where sslscan or openssl is missing.
#   usage: sslscan_test.sh path/to/norv-ipc
set -u
tool=${1:?usage: sslscan_test.sh path/to/norv-ipc}
for command in sslscan openssl; do
    command -v "$command" >/dev/null 2>&1 || { echo "skipped: $command is not installed"; exit 77; }
done
budget=$((10 * ${NORV_TEST_TIME_SCALE:-1}))
work=$(mktemp -d)
listener=
cleanup() {
    [ -n "$listener" ] && kill -KILL "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

cd "$work" || exit 1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
    -subj /CN=scanned -addext subjectAltName=IP:127.0.0.1 -days 3 -out server.crt \
    >pki.log 2>&1 || { echo "openssl failed:"; cat pki.log; exit 1; }
# The listener runs under a host OpenSSL configuration that asks for everything the library
# refuses: its own lists must hold regardless.
cat >hostile.cnf <<'EOF'
openssl_conf = init
[init]
ssl_conf = ssl_module
[ssl_module]
system_default = hostile
[hostile]
MinProtocol = TLSv1
MaxProtocol = TLSv1.2
CipherString = ALL:@SECLEVEL=0
Ciphersuites = TLS_AES_128_CCM_8_SHA256
Groups = ffdhe8192:ffdhe2048:P-521:X448
SignatureAlgorithms = ECDSA+SHA1:RSA+SHA1:ECDSA+SHA256
EOF
OPENSSL_CONF=$work/hostile.cnf "$tool" listen --quiet --tls-cert server.crt --tls-key server.key \
    --tls-verify none 0 >listen.out 2>&1 &
listener=$!
for _ in $(seq $((budget * 20))); do
    grep -q '^listening on' listen.out && break
    sleep 0.05
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' listen.out)
[ -n "$port" ] || { echo "the listener did not start:"; cat listen.out; exit 1; }

timeout $((budget * 12)) sslscan --no-colour "127.0.0.1:$port" >scan.out 2>&1 ||
    fail "sslscan exited with $?"
expect() {
    grep -Eq -- "$1" scan.out || fail "expected '$1' in the scan"
}
refuse() {
    if grep -Eq -- "$1" scan.out; then fail "did not expect '$1' in the scan"; fi
}
for protocol in SSLv2 SSLv3 'TLSv1\.0' 'TLSv1\.1'; do
    expect "^$protocol +disabled"
done
expect '^TLSv1\.2 +enabled'
expect '^TLSv1\.3 +enabled'
expect 'Session renegotiation not supported'
expect '^Preferred TLSv1\.3 '
expect 'ECC Curve Name: +prime256v1'
refuse '^(Preferred|Accepted) +TLSv1\.2 .*(CBC|SHA +|RSA-|AES[0-9]+-SHA|DES|RC4|NULL|EXP)'
grep 'vulnerable to heartbleed' scan.out | grep -v 'not vulnerable' && fail "heartbleed"
tls12=$(grep -cE '^(Preferred|Accepted) +TLSv1\.2 ' scan.out)
[ "$tls12" -ge 1 ] || fail "no TLS 1.2 cipher accepted"
grep -E '^(Preferred|Accepted) +TLSv1\.2 ' scan.out | grep -vE 'ECDHE-[A-Z]+-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)' &&
    fail "a TLS 1.2 cipher without ECDHE and AEAD is accepted"
# Key exchange: only the pinned default groups (X25519, P-256, P-384), whatever the host's
# OpenSSL configuration or OpenSSL's own defaults accept; finite-field groups never.
groups=$(sed -n '/Server Key Exchange Group(s):/,/^$/p' scan.out | grep -E '^TLSv1\.[23] ')
[ -n "$groups" ] || fail "the scan lists no key exchange group"
echo "$groups" | grep -Eq '^TLSv1\.3 +[0-9]+ bits +x25519' || fail "X25519 is not accepted"
outside=$(echo "$groups" | grep -vE '^TLSv1\.[23] +[0-9]+ bits +(x25519|secp256r1 |secp384r1 )')
[ -z "$outside" ] || fail "groups outside X25519:P-256:P-384 accepted: $outside"
if [ "$failures" -ne 0 ]; then
    sed 's/^/    /' scan.out
    exit 1
fi
echo "sslscan: the listener's TLS configuration passed"
