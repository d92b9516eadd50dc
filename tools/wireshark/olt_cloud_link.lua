-- Dissector for the link between the OLT cloud agent (appd_qn) and its management server:
-- TCP port 1126, fixed-length frames, CRC-16 (preset 0xFFFF, reflected polynomial 0xA001) stored
-- low byte first. Copy this file into the personal Lua plugins folder
-- (Help > About > Folders), or load it with  tshark -X lua_script:olt_cloud_link.lua
--
-- Frames are taken from the TCP stream as the two ends cut it: the agent's reports by their type
-- and fixed length, the server's control frames by their ctrl code (75, 16 or 52 bytes), and a
-- control frame that the agent sends back by comparison with what the server sent earlier on the
-- same connection. Nothing here may raise a Lua error on any input: every read is bounds-checked
-- before it is made.

local bit = bit or bit32

local ocl = Proto("ocl", "OLT Cloud Link")

local prefs = ocl.prefs
prefs.server_port = Pref.uint("Server port", 1126, "TCP port of the management server")

---------------------------------------------------------------------------------------------------
-- Codes and their names

local uplink = {
    [0xA001] = { name = "olt_slot_info", len = 99 },
    [0xA002] = { name = "olt_onu_info", len = 82 },
    [0xA003] = { name = "olt_base_info", len = 442 },
    [0xA004] = { name = "olt_pon_statistic", len = 60 },
    [0xA005] = { name = "olt_ge_statistic", len = 60 },
    [0xA006] = { name = "olt_onu_status", len = 103 },
    [0xA009] = { name = "olt_pon_report", len = 52 },
}
local type_names = {}
for code, t in pairs(uplink) do type_names[code] = t.name end

local ctrl_names = { [1] = "olt_command", [2] = "card_command", [3] = "onu_command" }
local ctrl_length = { [1] = 75, [2] = 16, [3] = 52 }
local direction_names = { [0] = "agent to server", [1] = "server to agent" }
local crc_names = { [0] = "Bad", [1] = "Good" }
local product_names = {
    [0] = "unknown", [1] = "RY9000", [2] = "RY6200", [3] = "RY6400", [4] = "RY6400K", [5] = "RY6800K",
    [6] = "RY5400",
}
local card_status_names = { [0] = "no card", [1] = "up", [2] = "disabled", [3] = "rebooting" }
local onu_state_names = { [0] = "offline, dying or rejected", [1] = "online" }
local olt_opcode_names = {
    [1] = "reboot OLT (logged only)", [2] = "factory OLT (logged only)",
    [3] = "save OLT configuration (logged only)", [4] = "set OLT name", [5] = "set OLT description",
    [6] = "set OLT location",
}
local card_opcode_names = {
    [1] = "enable card", [2] = "disable card", [3] = "reboot card",
    [4] = "factory card and reboot it (logged only)", [5] = "remove card (logged only)",
}
local onu_opcode_names = {
    [1] = "reboot ONU", [2] = "factory ONU", [3] = "remove ONU (logged only)",
    [4] = "reject ONU (logged only)", [5] = "rename ONU",
}

---------------------------------------------------------------------------------------------------
-- Fields

local f = {
    direction = ProtoField.uint8("ocl.direction", "Direction", base.DEC, direction_names),
    type = ProtoField.uint16("ocl.type", "Type", base.HEX, type_names),
    header = ProtoField.uint8("ocl.header", "Control header", base.HEX),
    ctrl = ProtoField.uint8("ocl.ctrl", "Ctrl code", base.DEC, ctrl_names),
    mac = ProtoField.ether("ocl.mac", "Device MAC"),
    len = ProtoField.uint16("ocl.len", "Frame length", base.DEC),
    crc = ProtoField.uint16("ocl.crc", "CRC", base.HEX),
    crc_calc = ProtoField.uint16("ocl.crc.calc", "CRC computed", base.HEX),
    crc_status = ProtoField.uint8("ocl.crc.status", "CRC status", base.DEC, crc_names),
    echo_of = ProtoField.framenum("ocl.echo_of", "Echo of the server's frame in", base.NONE),
    -- 0xA001
    device_type = ProtoField.uint8("ocl.device_type", "Device type", base.DEC, product_names),
    slot_block = ProtoField.bytes("ocl.slot_block", "Slot block"),
    card_status = ProtoField.uint8("ocl.card.status", "Card status", base.DEC, card_status_names),
    card_code = ProtoField.string("ocl.card.code", "Card code"),
    card_pons = ProtoField.uint8("ocl.card.pons", "PON count", base.DEC),
    card_pons_again = ProtoField.uint8("ocl.card.pons_again", "PON count (second copy)", base.DEC),
    -- per-PON and ONU reports
    slot = ProtoField.uint8("ocl.slot", "Slot", base.DEC),
    pon = ProtoField.uint8("ocl.pon", "PON", base.DEC),
    counter = ProtoField.uint64("ocl.counter", "Counter", base.DEC),
    onu_mac = ProtoField.ether("ocl.onu.mac", "ONU MAC"),
    onu_no = ProtoField.uint8("ocl.onu.no", "ONU number", base.DEC),
    onu_code = ProtoField.string("ocl.onu.code", "ONU code"),
    onu_state = ProtoField.uint8("ocl.onu.state", "ONU state", base.DEC, onu_state_names),
    marker = ProtoField.uint8("ocl.marker", "Marker", base.DEC),
    onu_name = ProtoField.string("ocl.onu.name", "ONU name"),
    -- 0xA003
    model = ProtoField.string("ocl.model", "Model"),
    app_version = ProtoField.string("ocl.app_version", "Application version"),
    hw_version = ProtoField.string("ocl.hw_version", "Hardware version"),
    serial = ProtoField.string("ocl.serial", "Serial number"),
    date = ProtoField.string("ocl.date", "Date"),
    name = ProtoField.string("ocl.name", "Name"),
    description = ProtoField.string("ocl.description", "Description"),
    location = ProtoField.string("ocl.location", "Location"),
    ip = ProtoField.string("ocl.ip", "IP address"),
    gw = ProtoField.string("ocl.gw", "Gateway"),
    nm = ProtoField.string("ocl.nm", "Netmask"),
    vlan = ProtoField.uint16("ocl.vlan", "VLAN", base.DEC),
    extra = ProtoField.uint32("ocl.extra", "Extra value", base.DEC),
    -- control frames
    card = ProtoField.uint8("ocl.card", "Card", base.DEC),
    opcode_olt = ProtoField.uint8("ocl.opcode.olt", "Opcode", base.DEC, olt_opcode_names),
    opcode_card = ProtoField.uint8("ocl.opcode.card", "Opcode", base.DEC, card_opcode_names),
    opcode_onu = ProtoField.uint8("ocl.opcode.onu", "Opcode", base.DEC, onu_opcode_names),
    text = ProtoField.string("ocl.text", "Text"),
    skipped = ProtoField.bytes("ocl.skipped", "Bytes that start no frame"),
}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
ocl.fields = field_list

local ex = {
    crc_bad = ProtoExpert.new("ocl.crc.bad", "Bad CRC: the agent drops such a frame unread",
        expert.group.CHECKSUM, expert.severity.ERROR),
    malformed = ProtoExpert.new("ocl.malformed", "Malformed frame", expert.group.MALFORMED,
        expert.severity.ERROR),
    pad = ProtoExpert.new("ocl.pad", "A byte the layout leaves zero is not", expert.group.PROTOCOL,
        expert.severity.WARN),
    echo = ProtoExpert.new("ocl.echo", "Control frame returned unchanged by the agent",
        expert.group.SEQUENCE, expert.severity.CHAT),
    joined = ProtoExpert.new("ocl.joined",
        "Another control frame in the same segment: the agent takes one read as one frame, so both fail its CRC",
        expert.group.PROTOCOL, expert.severity.WARN),
}
ocl.experts = { ex.crc_bad, ex.malformed, ex.pad, ex.echo, ex.joined }

local tcp_stream = Field.new("tcp.stream")

---------------------------------------------------------------------------------------------------
-- Helpers

local function crc16(tvb, offset, length)
    local crc = 0xFFFF
    local bytes = tvb:range(offset, length):bytes()
    for i = 0, length - 1 do
        crc = bit.bxor(crc, bytes:get_index(i))
        for _ = 1, 8 do
            if bit.band(crc, 1) == 1 then
                crc = bit.bxor(bit.rshift(crc, 1), 0xA001)
            else
                crc = bit.rshift(crc, 1)
            end
        end
    end
    return crc
end

local function crc_ok_at(tvb, offset, length)
    if length < 3 or tvb:len() - offset < length then return false end
    return crc16(tvb, offset, length - 2) == tvb:range(offset + length - 2, 2):le_uint()
end

-- A text field: the bytes up to the first zero, at most `width`.
local function text(tvb, offset, width)
    local bytes = tvb:range(offset, width):bytes()
    local n = 0
    while n < width and bytes:get_index(n) ~= 0 do n = n + 1 end
    if n == 0 then return "" end
    return tvb:range(offset, n):string()
end

local function add_text(tree, field, tvb, offset, width)
    local value = text(tvb, offset, width)
    tree:add(field, tvb:range(offset, width), value)
    return value
end

-- The first offset in [from, to] (relative to the frame) whose byte is not zero, or nil.
local function first_nonzero(tvb, base_offset, from, to)
    local bytes = tvb:range(base_offset + from, to - from + 1):bytes()
    for i = 0, to - from do
        if bytes:get_index(i) ~= 0 then return from + i end
    end
    return nil
end

local function check_pad(tree, tvb, o, ranges)
    for _, r in ipairs(ranges) do
        local at = first_nonzero(tvb, o, r[1], r[2])
        if at then
            tree:add_proto_expert_info(ex.pad, "A byte the layout leaves zero is not, at offset " .. at)
            return
        end
    end
end

---------------------------------------------------------------------------------------------------
-- Bodies; `o` is the frame's offset in the tvb. Each returns the text for the Info column.

local body = {}

body[0xA001] = function(tree, tvb, o)
    local device_type = tvb:range(o + 8, 1):uint()
    tree:add(f.device_type, tvb:range(o + 8, 1))
    local blocks = device_type == 1 and 8 or ((device_type >= 2 and device_type <= 6) and 1 or 0)
    local cards, pons = 0, 0
    for n = 1, blocks do
        local b = o + 9 + 11 * (n - 1)
        local st = tree:add(f.slot_block, tvb:range(b, 11))
        st:set_text("Slot " .. n)
        st:add(f.slot, tvb:range(b, 0), n):set_generated()
        st:add(f.card_status, tvb:range(b, 1))
        add_text(st, f.card_code, tvb, b + 1, 4)
        st:add(f.card_pons, tvb:range(b + 5, 1))
        local count, again = tvb:range(b + 5, 1):uint(), tvb:range(b + 8, 1):uint()
        if again ~= count then st:add(f.card_pons_again, tvb:range(b + 8, 1)) end
        if tvb:range(b, 1):uint() ~= 0 then cards = cards + 1 end
        pons = pons + count
        st:append_text(": status " .. tvb:range(b, 1):uint() .. ", " .. count .. " PONs")
    end
    for n = 0, 7 do check_pad(tree, tvb, o, { { 9 + 11 * n + 6, 9 + 11 * n + 7 }, { 9 + 11 * n + 9, 9 + 11 * n + 10 } }) end
    local filled_to = blocks == 8 and 97 or (blocks == 1 and 20 or 9)
    if filled_to < 97 then check_pad(tree, tvb, o, { { filled_to, 96 } }) end
    return string.format("%s, %d cards, %d PONs", product_names[device_type] or "unknown", cards, pons)
end

body[0xA002] = function(tree, tvb, o)
    tree:add(f.onu_mac, tvb:range(o + 8, 6))
    tree:add(f.slot, tvb:range(o + 15, 1))
    tree:add(f.pon, tvb:range(o + 16, 1))
    tree:add(f.onu_no, tvb:range(o + 17, 1))
    add_text(tree, f.onu_code, tvb, o + 42, 4)
    tree:add(f.onu_state, tvb:range(o + 46, 1))
    local name = add_text(tree, f.onu_name, tvb, o + 47, 33)
    check_pad(tree, tvb, o, { { 14, 14 }, { 18, 41 } })
    return string.format("%d/%d ONU %d %s \"%s\"", tvb:range(o + 15, 1):uint(), tvb:range(o + 16, 1):uint(),
        tvb:range(o + 17, 1):uint(), tostring(tvb:range(o + 8, 6):ether()), name)
end

body[0xA003] = function(tree, tvb, o)
    local model = add_text(tree, f.model, tvb, o + 8, 32)
    add_text(tree, f.app_version, tvb, o + 40, 16)
    add_text(tree, f.hw_version, tvb, o + 56, 16)
    add_text(tree, f.serial, tvb, o + 72, 32)
    add_text(tree, f.date, tvb, o + 104, 16)
    local name = add_text(tree, f.name, tvb, o + 120, 64)
    add_text(tree, f.description, tvb, o + 184, 64)
    add_text(tree, f.location, tvb, o + 248, 64)
    add_text(tree, f.ip, tvb, o + 312, 20)
    add_text(tree, f.gw, tvb, o + 332, 20)
    add_text(tree, f.nm, tvb, o + 352, 20)
    tree:add_le(f.vlan, tvb:range(o + 372, 2))
    tree:add(f.extra, tvb:range(o + 436, 4))
    check_pad(tree, tvb, o, { { 374, 435 } })
    return string.format("\"%s\" \"%s\"", model, name)
end

local function pon_body(counters)
    return function(tree, tvb, o)
        tree:add(f.slot, tvb:range(o + 8, 1))
        tree:add(f.pon, tvb:range(o + 9, 1))
        if counters then
            for i = 0, 5 do tree:add(f.counter, tvb:range(o + 10 + 8 * i, 8)) end
        else
            check_pad(tree, tvb, o, { { 10, 49 } })
        end
        return string.format("%d/%d", tvb:range(o + 8, 1):uint(), tvb:range(o + 9, 1):uint())
    end
end
body[0xA004] = pon_body(true)
body[0xA005] = pon_body(true)
body[0xA009] = pon_body(false)

body[0xA006] = function(tree, tvb, o)
    tree:add(f.slot, tvb:range(o + 8, 1))
    tree:add(f.pon, tvb:range(o + 9, 1))
    tree:add(f.onu_mac, tvb:range(o + 10, 6))
    tree:add(f.onu_no, tvb:range(o + 20, 1))
    tree:add(f.onu_state, tvb:range(o + 16, 1))
    tree:add(f.marker, tvb:range(o + 17, 1))
    local name = add_text(tree, f.onu_name, tvb, o + 24, 33)
    check_pad(tree, tvb, o, { { 18, 19 }, { 21, 23 }, { 57, 100 } })
    return string.format("%d/%d ONU %d %s \"%s\"", tvb:range(o + 8, 1):uint(), tvb:range(o + 9, 1):uint(),
        tvb:range(o + 20, 1):uint(), tostring(tvb:range(o + 10, 6):ether()), name)
end

-- A control frame of `len` bytes. Fields past its body read as zero, as the agent reads them, and
-- are only shown when the frame reaches them.
local function control_body(tree, tvb, o, len)
    local ctrl = tvb:range(o + 1, 1):uint()
    local function byte(at) return at < len - 2 and tvb:range(o + at, 1):uint() or 0 end
    local function fits(at, width) return at + width <= len - 2 end
    if ctrl == 1 then
        local opcode = byte(8)
        if fits(8, 1) then tree:add(f.opcode_olt, tvb:range(o + 8, 1)) end
        local info = olt_opcode_names[opcode] or ("unknown OLT opcode " .. opcode)
        if opcode >= 4 and opcode <= 6 then
            local width = opcode == 4 and 32 or 64
            if fits(9, width) then info = info .. " \"" .. add_text(tree, f.text, tvb, o + 9, width) .. "\"" end
        end
        return info
    elseif ctrl == 2 then
        local card, opcode = byte(8), byte(9)
        if fits(8, 1) then tree:add(f.card, tvb:range(o + 8, 1)) end
        if fits(9, 1) then tree:add(f.opcode_card, tvb:range(o + 9, 1)) end
        return (card_opcode_names[opcode] or ("unknown card opcode " .. opcode)) .. " " .. card
    elseif ctrl == 3 then
        local card, pon, opcode = byte(8), byte(9), byte(16)
        if fits(8, 1) then tree:add(f.card, tvb:range(o + 8, 1)) end
        if fits(9, 1) then tree:add(f.pon, tvb:range(o + 9, 1)) end
        local mac = ""
        if fits(10, 6) then
            tree:add(f.onu_mac, tvb:range(o + 10, 6))
            mac = " " .. tostring(tvb:range(o + 10, 6):ether())
        end
        if fits(16, 1) then tree:add(f.opcode_onu, tvb:range(o + 16, 1)) end
        local info = (onu_opcode_names[opcode] or ("unknown ONU opcode " .. opcode)) .. " " .. card .. "/" .. pon .. mac
        if opcode == 5 and fits(17, 33) then info = info .. " \"" .. add_text(tree, f.text, tvb, o + 17, 33) .. "\"" end
        return info
    end
    return "unknown ctrl code " .. ctrl
end

---------------------------------------------------------------------------------------------------
-- Where frames start and end

-- Per TCP stream: the server's good control frames not yet seen coming back, oldest first.
local pending = {}
-- Per frame number and offset: the number of the packet whose frame this one returns.
local echoes = {}

local function stream_id()
    local s = tcp_stream()
    return s and s.value or -1
end

local function agent_to_server(pinfo)
    local port = prefs.server_port
    if pinfo.dst_port == port then return true end
    if pinfo.src_port == port then return false end
    return pinfo.match_uint == pinfo.dst_port
end

-- What the next frame at `o` is: kind ("uplink", "echo", "control", "skip", "more"), its length,
-- and for an echo the packet it returns.
local function next_frame(tvb, pinfo, o, to_server)
    local avail = tvb:len() - o
    if avail < 2 then return "more", 0 end
    local head = tvb:range(o, 2):uint()
    local ctrl = tvb:range(o + 1, 1):uint()
    if to_server then
        local key = pinfo.number .. ":" .. o
        if echoes[key] then return "echo", echoes[key].len, echoes[key].frame end
        if not pinfo.visited then
            local list = pending[stream_id()] or {}
            for i, p in ipairs(list) do
                local n = math.min(avail, #p.bytes)
                if tvb:range(o, n):bytes():tohex() == p.hex:sub(1, 2 * n) then
                    if n < #p.bytes then return "more", 0 end
                    table.remove(list, i)
                    echoes[key] = { len = #p.bytes, frame = p.frame }
                    return "echo", #p.bytes, p.frame
                end
            end
        end
        if uplink[head] then return "uplink", uplink[head].len end
        if ctrl_length[ctrl] and crc_ok_at(tvb, o, ctrl_length[ctrl]) then return "control", ctrl_length[ctrl] end
        -- Nothing known starts here: skip to where a report with a good CRC begins.
        for at = o + 1, tvb:len() - 2 do
            local t = uplink[tvb:range(at, 2):uint()]
            if t and (tvb:len() - at < t.len or crc_ok_at(tvb, at, t.len)) then return "skip", at - o end
        end
        return "skip", avail
    end
    -- Server to agent: the agent takes each read as one frame, so a frame of another length than
    -- its ctrl code's still ends where the server's write ended.
    local want = ctrl_length[ctrl]
    if want and avail >= want and crc_ok_at(tvb, o, want) then return "control", want end
    if avail >= 16 and avail <= 2047 and crc_ok_at(tvb, o, avail) then return "control", avail end
    if want and avail < want then return "more", 0 end
    if want then return "control", want end
    return "control", avail
end

local function add_crc(tree, tvb, o, len)
    local stored = tvb:range(o + len - 2, 2):le_uint()
    local calc = crc16(tvb, o, len - 2)
    tree:add_le(f.crc, tvb:range(o + len - 2, 2))
    tree:add(f.crc_calc, tvb:range(o + len - 2, 2), calc):set_generated()
    local status = tree:add(f.crc_status, tvb:range(o + len - 2, 2), calc == stored and 1 or 0)
    status:set_generated()
    if calc ~= stored then
        status:add_proto_expert_info(ex.crc_bad, string.format("Bad CRC: computed 0x%04x, stored 0x%04x", calc, stored))
    end
    return calc == stored
end

local function dissect_frame(tvb, pinfo, root, o, len, kind, echo_frame, to_server, joined)
    local tree = root:add(ocl, tvb:range(o, len))
    if joined then tree:add_proto_expert_info(ex.joined) end
    tree:add(f.direction, tvb:range(o, 0), to_server and 0 or 1):set_generated()
    tree:add(f.len, tvb:range(o, 0), len):set_generated()
    if kind == "skip" then
        tree:add(f.skipped, tvb:range(o, len))
        tree:add_proto_expert_info(ex.malformed, "No frame of a known type starts here (" .. len .. " bytes)")
        tree:set_text("OLT Cloud Link, " .. len .. " bytes that start no frame")
        return string.format("unknown type 0x%04x, %d bytes skipped", len >= 2 and tvb:range(o, 2):uint() or 0, len)
    end
    if len < 10 then
        tree:add_proto_expert_info(ex.malformed, "Frame shorter than its head, MAC and CRC")
        return "malformed, " .. len .. " bytes"
    end
    local head = tvb:range(o, 2):uint()
    local info
    if kind == "uplink" then
        tree:add(f.type, tvb:range(o, 2))
        info = string.format("%04X %s", head, uplink[head].name)
    else
        tree:add(f.header, tvb:range(o, 1))
        tree:add(f.ctrl, tvb:range(o + 1, 1))
        info = string.format("%04X %s", head, ctrl_names[tvb:range(o + 1, 1):uint()] or "control")
    end
    tree:add(f.mac, tvb:range(o + 2, 6))
    if kind == "echo" then
        tree:add(f.echo_of, tvb:range(o, 0), echo_frame):set_generated()
        tree:add_proto_expert_info(ex.echo, "Echo of the server's frame in packet " .. echo_frame)
    end
    local detail
    if kind == "uplink" then
        detail = body[head](tree, tvb, o)
    else
        if len < 16 or len > 2047 then
            tree:add_proto_expert_info(ex.malformed, "Control frame of " .. len .. " bytes: the agent reads only 16 to 2047")
        end
        detail = control_body(tree, tvb, o, len)
    end
    local good = add_crc(tree, tvb, o, len)
    tree:append_text(", " .. info .. (detail ~= "" and (" " .. detail) or ""))
    info = info .. " " .. detail
    if kind == "echo" then info = info .. " [echo of #" .. echo_frame .. "]" end
    if not good then info = info .. " [bad CRC]" end
    return info
end

function ocl.dissector(tvb, pinfo, root)
    local to_server = agent_to_server(pinfo)
    local o, total = 0, tvb:len()
    local infos = {}
    while o < total do
        local kind, len, echo_frame = next_frame(tvb, pinfo, o, to_server)
        if kind == "more" then
            pinfo.desegment_offset = o
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            o = total
            break
        end
        if o + len > total then
            pinfo.desegment_offset = o
            pinfo.desegment_len = o + len - total
            o = total
            break
        end
        -- The server's frames share one segment only when they were written together.
        local joined = not to_server and #infos > 0
        infos[#infos + 1] = dissect_frame(tvb, pinfo, root, o, len, kind, echo_frame, to_server, joined)
        if not to_server and not pinfo.visited and len >= 16 and crc_ok_at(tvb, o, len) then
            local sid = stream_id()
            pending[sid] = pending[sid] or {}
            table.insert(pending[sid], { bytes = tvb:range(o, len):bytes():raw(), hex = tvb:range(o, len):bytes():tohex(), frame = pinfo.number })
        end
        o = o + len
    end
    if #infos > 0 then
        pinfo.cols.protocol = "OCL"
        local arrow = to_server and "agent > server: " or "server > agent: "
        local prefix = #infos > 1 and ("[" .. #infos .. " frames] ") or ""
        pinfo.cols.info = arrow .. prefix .. table.concat(infos, "; ")
    end
    return o
end

function ocl.init()
    pending = {}
    echoes = {}
end

local tcp_port = DissectorTable.get("tcp.port")
tcp_port:add(1126, ocl)
tcp_port:add_for_decode_as(ocl)
