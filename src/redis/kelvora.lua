#!lua name=kelvora
-- The shared space's rules, decided on the server: every function runs as
-- one atomic step, so any number of client processes see one space.
--
-- Keys (one database): 'kelvora:' followed by
--   b:NAME    hash  type, value, prio, deadline (ms of the server's clock,
--                   0 = no limit), erased ('0'/'1')
--   names     zset  every block name, score 0 (byte order, for attach walks)
--   exp       zset  unmarked blocks with a deadline, scored by it
--   t:NAME    set   subscription ids attached to the block
--   pending   list  'SID:MASK' entries waiting for blocks, oldest first
--   s:SID     hash  proc, pid, flags of a subscription (one per proxy)
--   sb:SID    set   names the subscription is attached to
--   m:SID     set   its matching set (names)
--   pp:PROC   hash  pid -> SID, for one client process
--   ps:PROC   set   the process's SIDs
--   procs     set   known processes; hb:PROC is each one's heartbeat
--   seq             subscription id counter
-- Wake-ups go to channel 'kelvora:w:PROC' as comma-separated pids, after
-- the matching sets are filled. Blocks are never deleted and never get a key
-- expiry; only heartbeats expire.

local P = 'kelvora:'
local STAR, QUERY = 42, 63
-- The standard libraries exist only while a function runs, not while the
-- library loads: every entry point binds these first.
local byte, sub, find, format
local function bind()
  if byte == nil then byte, sub, find, format = string.byte, string.sub, string.find, string.format end
end

-- A zero byte ends a name or a mask for matching.
local function cut(s)
  local z = find(s, '\0', 1, true)
  if z then return sub(s, 1, z - 1) end
  return s
end

-- Whether MASK matches the whole of NAME: '*' any run, '?' one byte, every
-- other byte itself. One forward pass with a single resume point (the most
-- recent '*'), so the work is bounded by the product of the lengths.
local function wildcard(mask, name)
  mask, name = cut(mask), cut(name)
  local lm, ln = #mask, #name
  local m, n = 1, 1
  local rm, rn = nil, nil
  while true do
    if n > ln then
      while m <= lm and byte(mask, m) == STAR do m = m + 1 end
      return m > lm
    end
    local mc, nc = byte(mask, m), byte(name, n)
    if mc == QUERY then
      m, n = m + 1, n + 1
    elseif mc == STAR then
      while byte(mask, m + 1) == STAR do m = m + 1 end
      local nx = byte(mask, m + 1)
      if nx ~= nil and (nx == nc or nx == QUERY) then
        rm, rn = m, n + 1
        m = m + 1
      else
        n = n + 1
      end
    elseif mc == nc then
      m, n = m + 1, n + 1
    elseif rm == nil then
      return false
    else
      m, n = rm, rn
    end
  end
end

local function is_wildcard(mask)
  mask = cut(mask)
  return find(mask, '*', 1, true) ~= nil or find(mask, '?', 1, true) ~= nil
end

-- Byte order (Lua's '<' follows the server's collation locale).
local function bytes_less(a, b)
  local la, lb = #a, #b
  local n = la < lb and la or lb
  for i = 1, n do
    local x, y = byte(a, i), byte(b, i)
    if x ~= y then return x < y end
  end
  return la < lb
end

local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

local function ms_string(ms)
  return format('%.0f', ms)
end

local function attach(sid, name)
  redis.call('SADD', P .. 't:' .. name, sid)
  redis.call('SADD', P .. 'sb:' .. sid, name)
end

-- Fills the matching sets of the block's matching-kind subscriptions, then
-- publishes one wake-up message per subscribed process.
local function wake(name)
  local sids = redis.call('SMEMBERS', P .. 't:' .. name)
  if #sids == 0 then return end
  local per_proc, procs = {}, {}
  for _, sid in ipairs(sids) do
    local s = redis.call('HMGET', P .. 's:' .. sid, 'proc', 'pid', 'flags')
    if s[1] then
      if bit.band(tonumber(s[3]), 2) ~= 0 then redis.call('SADD', P .. 'm:' .. sid, name) end
      local pids = per_proc[s[1]]
      if pids == nil then
        pids = {}
        per_proc[s[1]] = pids
        procs[#procs + 1] = s[1]
      end
      pids[#pids + 1] = s[2]
    end
  end
  for _, proc in ipairs(procs) do
    redis.call('PUBLISH', P .. 'w:' .. proc, table.concat(per_proc[proc], ','))
  end
end

-- The first write of NAME: scans the pending list from the front; an exact
-- entry that matches is attached, removed, and ends the scan.
local function attach_pending(name)
  local key = P .. 'pending'
  for _, entry in ipairs(redis.call('LRANGE', key, 0, -1)) do
    local colon = find(entry, ':', 1, true)
    local sid, mask = sub(entry, 1, colon - 1), sub(entry, colon + 1)
    if wildcard(mask, name) then
      attach(sid, name)
      if not is_wildcard(mask) then
        -- The oldest copy of an identical entry is this one.
        redis.call('LREM', key, 1, entry)
        return
      end
    end
  end
end

-- write(name, type, bytes, validity_ms, priority) -> 'created' | 'replaced'
-- | 'refused', or the error 'KELVORA_TYPE <stored type>' (nothing changed).
local function write(_, args)
  bind()
  local name, type_name, bytes = args[1], args[2], args[3]
  local validity, priority = tonumber(args[4]), tonumber(args[5])
  local bkey = P .. 'b:' .. name
  local now = now_ms()
  local old = redis.call('HMGET', bkey, 'type', 'prio', 'deadline', 'erased')
  local result
  if not old[1] then
    redis.call('HSET', bkey, 'type', type_name, 'value', bytes, 'prio', '1')
    redis.call('ZADD', P .. 'names', 0, name)
    attach_pending(name)
    result = 'created'
  else
    if old[1] ~= type_name then return redis.error_reply('KELVORA_TYPE ' .. old[1]) end
    local deadline = tonumber(old[3])
    local valid = old[4] == '0' and (deadline == 0 or now <= deadline)
    if not valid or priority >= tonumber(old[2]) then
      redis.call('HSET', bkey, 'value', bytes)
      result = 'replaced'
    else
      result = 'refused'
    end
  end
  -- Refused writes too: clear the mark, refresh the validity, wake.
  local deadline = 0
  if validity ~= 0 then deadline = now + validity end
  redis.call('HSET', bkey, 'erased', '0', 'deadline', ms_string(deadline))
  if deadline == 0 then
    redis.call('ZREM', P .. 'exp', name)
  else
    redis.call('ZADD', P .. 'exp', ms_string(deadline), name)
  end
  wake(name)
  return result
end

-- The lexicographic range bound just past every name that starts with PREFIX.
local function after_prefix(prefix)
  while #prefix > 0 and byte(prefix, #prefix) == 255 do prefix = sub(prefix, 1, #prefix - 1) end
  if #prefix == 0 then return '+' end
  return '(' .. sub(prefix, 1, #prefix - 1) .. string.char(byte(prefix, #prefix) + 1)
end

-- Calls f(name) for every block name in [from, to), in byte order.
local function each_name(from, to, f)
  local key = P .. 'names'
  while true do
    local names = redis.call('ZRANGEBYLEX', key, from, to, 'LIMIT', 0, 1000)
    for _, name in ipairs(names) do f(name) end
    if #names < 1000 then return end
    from = '(' .. names[#names]
  end
end

-- attach(proc, pid, mask, flags) -> subscription id. Attaches to every
-- existing block the mask matches; keeps it pending when it has a wildcard
-- or matched nothing. Wakes nobody.
local function attach_subscription(_, args)
  bind()
  local proc, pid, mask, flags = args[1], args[2], args[3], tonumber(args[4])
  local sid = redis.call('HGET', P .. 'pp:' .. proc, pid)
  if not sid then
    sid = tostring(redis.call('INCR', P .. 'seq'))
    redis.call('HSET', P .. 'pp:' .. proc, pid, sid)
    redis.call('HSET', P .. 's:' .. sid, 'proc', proc, 'pid', pid, 'flags', flags)
    redis.call('SADD', P .. 'ps:' .. proc, sid)
  else
    local old = tonumber(redis.call('HGET', P .. 's:' .. sid, 'flags'))
    redis.call('HSET', P .. 's:' .. sid, 'flags', bit.bor(old, flags))
  end
  local found = false
  local function try(name)
    if wildcard(mask, name) then
      attach(sid, name)
      found = true
    end
  end
  local literal = cut(mask)
  if is_wildcard(mask) then
    local star, query = find(literal, '*', 1, true), find(literal, '?', 1, true)
    local first = star
    if first == nil or (query ~= nil and query < first) then first = query end
    local prefix = sub(literal, 1, first - 1)
    each_name('[' .. prefix, after_prefix(prefix), try)
  else
    -- The name itself, and names that continue after a zero byte.
    if redis.call('EXISTS', P .. 'b:' .. literal) == 1 then try(literal) end
    each_name('[' .. literal .. '\0', '(' .. literal .. '\1', try)
  end
  if is_wildcard(mask) or not found then redis.call('RPUSH', P .. 'pending', sid .. ':' .. mask) end
  return sid
end

-- read(proc, pid) -> name, type, value, deadline, erased for every block of
-- the subscription's matching set.
local function read(_, args)
  bind()
  local sid = redis.call('HGET', P .. 'pp:' .. args[1], args[2])
  if not sid then return {} end
  local out = {}
  for _, name in ipairs(redis.call('SMEMBERS', P .. 'm:' .. sid)) do
    local b = redis.call('HMGET', P .. 'b:' .. name, 'type', 'value', 'deadline', 'erased')
    out[#out + 1] = name
    for i = 1, 4 do out[#out + 1] = b[i] end
  end
  return out
end

-- sweep(limit) -> how many blocks were marked. Marks up to LIMIT blocks whose
-- deadline has passed, each once per expiry (it leaves 'exp'), and wakes
-- them in byte order of their names.
local function sweep(_, args)
  bind()
  local limit = tonumber(args[1])
  local key = P .. 'exp'
  local names = redis.call('ZRANGEBYSCORE', key, '-inf', '(' .. ms_string(now_ms()), 'LIMIT', 0, limit)
  if #names == 0 then return 0 end
  table.sort(names, bytes_less)
  for _, name in ipairs(names) do
    redis.call('ZREM', key, name)
    redis.call('HSET', P .. 'b:' .. name, 'erased', '1')
    wake(name)
  end
  return #names
end

-- Removes subscription SID from every block and its matching set; true if
-- it was attached to a block.
local function remove_subscription(sid)
  local attached = false
  for _, name in ipairs(redis.call('SMEMBERS', P .. 'sb:' .. sid)) do
    redis.call('SREM', P .. 't:' .. name, sid)
    attached = true
  end
  redis.call('DEL', P .. 'sb:' .. sid, P .. 'm:' .. sid, P .. 's:' .. sid)
  return attached
end

-- Drops the pending entries of the subscriptions in GONE (a set of SIDs);
-- true if there were any.
local function remove_pending(gone)
  if next(gone) == nil then return false end
  local key = P .. 'pending'
  local kept, removed = {}, false
  for _, entry in ipairs(redis.call('LRANGE', key, 0, -1)) do
    if gone[sub(entry, 1, find(entry, ':', 1, true) - 1)] then
      removed = true
    else
      kept[#kept + 1] = entry
    end
  end
  if not removed then return false end
  redis.call('DEL', key)
  for i = 1, #kept, 1000 do
    redis.call('RPUSH', key, unpack(kept, i, math.min(i + 999, #kept)))
  end
  return true
end

local function remove_processes(dead)
  local gone = {}
  for _, proc in ipairs(dead) do
    for _, sid in ipairs(redis.call('SMEMBERS', P .. 'ps:' .. proc)) do
      gone[sid] = true
      remove_subscription(sid)
    end
    redis.call('DEL', P .. 'ps:' .. proc, P .. 'pp:' .. proc)
    redis.call('SREM', P .. 'procs', proc)
  end
  remove_pending(gone)
end

-- leave(proc): removes every subscription of the process, so that it can
-- register them again from scratch.
local function leave(_, args)
  bind()
  remove_processes({args[1]})
  return 1
end

-- detach(proc, pid) -> 1 if the subscription was attached or pending, else 0.
local function detach(_, args)
  bind()
  local proc, pid = args[1], args[2]
  local sid = redis.call('HGET', P .. 'pp:' .. proc, pid)
  if not sid then return 0 end
  redis.call('HDEL', P .. 'pp:' .. proc, pid)
  redis.call('SREM', P .. 'ps:' .. proc, sid)
  local attached = remove_subscription(sid)
  local pending = remove_pending({[sid] = true})
  if attached or pending then return 1 end
  return 0
end

-- beat(proc, ttl_ms) -> 1 if the process was known, 0 if it is new or its
-- subscriptions were lost (the server restarted, or it was taken for dead).
-- Refreshes the heartbeat and removes the subscriptions of every process
-- whose heartbeat has run out.
local function beat(_, args)
  bind()
  local proc, ttl = args[1], args[2]
  local known = redis.call('SISMEMBER', P .. 'procs', proc)
  redis.call('SADD', P .. 'procs', proc)
  redis.call('SET', P .. 'hb:' .. proc, '1', 'PX', ttl)
  local dead = {}
  for _, other in ipairs(redis.call('SMEMBERS', P .. 'procs')) do
    if redis.call('EXISTS', P .. 'hb:' .. other) == 0 then dead[#dead + 1] = other end
  end
  if #dead > 0 then remove_processes(dead) end
  return known
end

local function match(_, args)
  bind()
  if wildcard(args[1], args[2]) then return 1 end
  return 0
end

redis.register_function('kelvora_write', write)
redis.register_function('kelvora_attach', attach_subscription)
redis.register_function{function_name = 'kelvora_read', callback = read, flags = {'no-writes'}}
redis.register_function('kelvora_detach', detach)
redis.register_function('kelvora_leave', leave)
redis.register_function('kelvora_sweep', sweep)
redis.register_function('kelvora_beat', beat)
redis.register_function{function_name = 'kelvora_match', callback = match, flags = {'no-writes'}}
