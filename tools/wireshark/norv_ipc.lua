-- Wireshark dissector for the norv_ipc packet frames on TCP.
--
-- A connection of a packet channel carries frames back to back: a 36-byte header (the 14-byte
-- marker "kCommand" 01 02 03 04 05 06, value1 (8 bytes), value2 (4), value3 (2) and the payload
-- length (8), every integer little-endian), then the payload. Between frames a client may send
-- its heartbeat, 8 bytes of 0x16 without a header. Frames are reassembled across TCP segments;
-- bytes that start no frame (a receiver skips them up to the next marker) are shown as such.
--
-- Load it with `tshark -X lua_script:norv_ipc.lua` (or `wireshark -X ...`), or put it in a Lua
-- plugin folder (the norv-ipc package installs it in Wireshark's global one). The TCP port is a
-- preference, norv_ipc.port: 5000 unless set (Edit > Preferences > Protocols > NORV_IPC, or
-- `-o norv_ipc.port:PORT`); 0 dissects no port.

local proto = Proto("norv_ipc", "norv_ipc packet frames")

local HEADER = 36
local MARKER = "kCommand\1\2\3\4\5\6"
local HEARTBEAT = string.rep("\22", 8)
-- A frame larger than this is shown by its header alone: Wireshark reassembles no more.
local LARGEST_REASSEMBLED = 0x40000000

local f = {
    marker = ProtoField.bytes("norv_ipc.marker", "Marker"),
    value1 = ProtoField.uint64("norv_ipc.value1", "value1"),
    value2 = ProtoField.uint32("norv_ipc.value2", "value2"),
    value3 = ProtoField.uint16("norv_ipc.value3", "value3"),
    length = ProtoField.uint64("norv_ipc.length", "Payload length"),
    payload = ProtoField.bytes("norv_ipc.payload", "Payload"),
    heartbeat = ProtoField.bytes("norv_ipc.heartbeat", "Heartbeat"),
    skipped = ProtoField.bytes("norv_ipc.skipped", "Bytes outside any frame"),
}
proto.fields = {f.marker, f.value1, f.value2, f.value3, f.length, f.payload, f.heartbeat,
                f.skipped}

local too_large = ProtoExpert.new("norv_ipc.too_large", "Frame too large to reassemble",
                                  expert.group.UNDECODED, expert.severity.WARN)
proto.experts = {too_large}

proto.prefs.port = Pref.uint("TCP port", 5000, "The TCP port of norv_ipc connections (0: none)")

local registered = 0
local function register_port()
    local tcp = DissectorTable.get("tcp.port")
    if registered ~= 0 then
        tcp:remove(registered, proto)
    end
    registered = proto.prefs.port
    if registered ~= 0 then
        tcp:add(registered, proto)
    end
end

function proto.prefs_changed()
    register_port()
end

-- The offset of the next marker at or after offset, or of the bytes at the end that may begin
-- one; the buffer's length when neither is there.
local function next_marker(bytes, offset)
    local found = string.find(bytes, MARKER, offset + 1, true)
    if found then
        return found - 1
    end
    -- A marker cut by the end of the data: its first bytes at the very end.
    for start = math.max(offset, #bytes - #MARKER + 1), #bytes - 1 do
        if string.sub(MARKER, 1, #bytes - start) == string.sub(bytes, start + 1) then
            return start
        end
    end
    return #bytes
end

-- Dissects what starts at offset: a frame, a heartbeat, or bytes outside any frame. Returns the
-- bytes taken, or, when more are needed, their negative count (DESEGMENT_ONE_MORE_SEGMENT's
-- value when it is not known yet).
local function dissect_one(tvb, pinfo, tree, offset, bytes)
    local left = tvb:len() - offset
    local head = string.sub(bytes, offset + 1, offset + #MARKER)
    if head == string.sub(MARKER, 1, #head) then
        if left < HEADER then
            return -(HEADER - left)
        end
        local length = tvb(offset + 28, 8):le_uint64()
        if length > UInt64(LARGEST_REASSEMBLED) then
            -- Shown by its header; the rest of the segment is passed over.
            local item = tree:add(proto, tvb(offset, left))
            item:add(f.marker, tvb(offset, 14))
            item:add_le(f.value1, tvb(offset + 14, 8))
            item:add_le(f.value2, tvb(offset + 22, 4))
            item:add_le(f.value3, tvb(offset + 26, 2))
            item:add_le(f.length, tvb(offset + 28, 8))
            item:add_proto_expert_info(too_large)
            return left
        end
        local whole = (length + HEADER):tonumber()
        if left < whole then
            return -(whole - left)
        end
        local item = tree:add(proto, tvb(offset, whole))
        item:add(f.marker, tvb(offset, 14))
        item:add_le(f.value1, tvb(offset + 14, 8))
        item:add_le(f.value2, tvb(offset + 22, 4))
        item:add_le(f.value3, tvb(offset + 26, 2))
        item:add_le(f.length, tvb(offset + 28, 8))
        if whole > HEADER then
            item:add(f.payload, tvb(offset + HEADER, whole - HEADER))
        end
        item:append_text(string.format(", value1 %s, value2 %d, value3 %d, %s payload bytes",
                                       tostring(tvb(offset + 14, 8):le_uint64()),
                                       tvb(offset + 22, 4):le_uint(),
                                       tvb(offset + 26, 2):le_uint(), tostring(length)))
        return whole
    end
    local beat = string.sub(bytes, offset + 1, offset + 8)
    if beat == string.sub(HEARTBEAT, 1, #beat) then
        if left < 8 then
            return -(8 - left)
        end
        local item = tree:add(proto, tvb(offset, 8))
        item:add(f.heartbeat, tvb(offset, 8))
        item:append_text(", heartbeat")
        return 8
    end
    local stop = next_marker(bytes, offset)
    if stop == offset then
        stop = offset + 1
    end
    local item = tree:add(proto, tvb(offset, stop - offset))
    item:add(f.skipped, tvb(offset, stop - offset))
    item:append_text(", bytes outside any frame")
    return stop - offset
end

function proto.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    if total == 0 then
        return 0
    end
    local bytes = tvb:raw()
    local offset = 0
    local frames, heartbeats = 0, 0
    while offset < total do
        local taken = dissect_one(tvb, pinfo, tree, offset, bytes)
        if taken < 0 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = -taken
            break
        end
        if taken == 8 and string.sub(bytes, offset + 1, offset + 8) == HEARTBEAT then
            heartbeats = heartbeats + 1
        else
            frames = frames + 1
        end
        offset = offset + taken
    end
    if frames + heartbeats > 0 then
        pinfo.cols.protocol = "NORV_IPC"
        local info = {}
        if frames > 0 then
            info[#info + 1] = string.format("%d frame%s", frames, frames == 1 and "" or "s")
        end
        if heartbeats > 0 then
            info[#info + 1] = heartbeats == 1 and "heartbeat" or (heartbeats .. " heartbeats")
        end
        pinfo.cols.info = table.concat(info, ", ")
    end
    return total
end

register_port()
