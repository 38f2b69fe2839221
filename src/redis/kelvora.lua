#!lua name=kelvora
-- SPDX-License-Identifier: Apache-2.0
-- The shared space's rules, decided on the server: every function runs as
-- one atomic step, so any number of client processes see one space.
--
-- Every function takes the key prefix P first ('kelvora:' or, for a
-- namespace, 'kelvora{NAME}:'); the keys are P followed by
--   b:NAME    hash  type, value, prio, deadline (ms of the server's clock,
--                   0 = no limit), erased ('0'/'1'), and w, wi, wr: the
--                   process, id and result of its last write with an id
--                   (a retry returns it)
--   names     zset  every block name, score 0 (byte order, for attach walks)
--   exp       zset  unmarked blocks with a deadline, scored by it
--   t:NAME    set   subscription ids attached to the block
--   pending   zset  'SID:MASK' entries waiting for blocks, scored by the
--                   subscription's order (kept across re-registrations)
--   s:SID     hash  proc, pid, flags, order of a subscription (one per proxy)
--   sb:SID    set   names the subscription is attached to
--   sq:SID    set   its entries in pending
--   m:SID     set   its matching set (names)
--   pp:PROC   hash  pid -> SID, for one client process
--   ps:PROC   set   the process's SIDs
--   ex:PROC   list  the process's last EXPIRY_LOG expiry wake-ups, oldest
--                   first, for a process whose listener missed some (it was
--                   subscribing again, after an outage or a failover)
--   procs     zset  registered processes, scored by their heartbeat deadline
--   lw        hash  PROC -> 'ID RESULT' of its last write whose w another
--                   process replaced ('0' from its registration on; removed
--                   with the process), so that a retry of it is found
--   gc        set   removed subscriptions whose attachments are still to go
--   gc:SID    set   the names they were attached to
--   seq             subscription order counter
--   sid             subscription id counter
-- Wake-ups go to channel P .. 'w:PROC' as comma-separated pids, after the
-- matching sets are filled; an expiry's wake-up is 'e:DEADLINE:PIDS:NAME',
-- so that a process can drop a second wake-up of one expiry (a sweep's mark
-- lost in a failover makes the new master's sweep mark the block again). No key ever gets an expiry, so a volatile-*
-- eviction policy never evicts one.
--
-- No half-done work: a function reads and checks every key it will change
-- before it changes any (a Lua error does not undo earlier writes). A read
-- it makes anyway is the check of its key (a read of the wrong type fails
-- and changes nothing), and so is a function's first change. A key of
-- the wrong type shared by the operation is an error reply naming it
-- (KELVORA_DAMAGED); a damaged key of one subscription or one block only
-- leaves that subscription or block out.

local VERSION = 6
local STAR, QUERY = 42, 63
local ATTACH_CHUNK = 250  -- names matched per attach call (about 1 ms)
local READ_CHUNK = 500    -- blocks per read call (about 1 ms)
local REAP_CHUNK = 20     -- dead processes removed per heartbeat
local COLLECT_CHUNK = 1000 -- attachments removed at once, else later by collect
local EXPIRY_LOG = 512    -- expiry wake-ups kept per process

-- The standard libraries exist only while a function runs, not while the
-- library loads: every entry point binds these first.
local byte, sub, find, smatch, format, concat
local P
local function bind()
  if byte == nil then
    byte, sub, find, smatch = string.byte, string.sub, string.find, string.match
    format, concat = string.format, table.concat
  end
end

local function damaged(what)
  error({err = 'KELVORA_DAMAGED ' .. what})
end

-- Whether KEY is absent or of type T.
local function usable(key, t)
  local got = redis.call('TYPE', key)['ok']
  return got == 'none' or got == t
end

local function need(key, t)
  if not usable(key, t) then damaged(key .. ' is not a ' .. t) end
end

-- Runs CMD on KEY (of type T) and returns its reply; a key of another type
-- is damaged, and any other error is passed on. The command has changed
-- nothing when it fails.
local function checked(t, cmd, key, ...)
  local r = redis.pcall(cmd, key, ...)
  if type(r) == 'table' and r.err then
    if find(r.err, 'WRONGTYPE', 1, true) == 1 then damaged(key .. ' is not a ' .. t) end
    error(r)
  end
  return r
end

-- For a reply R of redis.pcall on KEY (of type T) that is an error: KEY
-- is damaged if it is of another type, and any other error is passed on.
-- (The hot paths call redis.pcall themselves: no vararg call per command.)
local function failed(r, t, key)
  if find(r.err, 'WRONGTYPE', 1, true) == 1 then damaged(key .. ' is not a ' .. t) end
  error(r)
end

-- The reply of CMD on KEY, or nil if KEY is of the wrong type.
local function tolerant(cmd, key, ...)
  local r = redis.pcall(cmd, key, ...)
  if type(r) == 'table' and r.err then
    if find(r.err, 'WRONGTYPE', 1, true) == 1 then return nil end
    error(r)
  end
  return r
end

-- A zero byte ends a name or a mask for matching.
local function cut(s)
  local z = find(s, '\0', 1, true)
  if z then return sub(s, 1, z - 1) end
  return s
end

-- The matcher: the mask is cut at its '*' runs into segments of plain bytes
-- and '?'. The first segment must match at the start of the name, the last
-- at its end, and each middle one is placed at its leftmost occurrence after
-- the previous one (leftmost placement is always right between '*'s). Each
-- search is one string.find in C: plain for a segment without '?', else a
-- pattern of escaped bytes and '.', so the name is scanned about once per
-- segment, never once per resume point. Subscriptions refuse masks with a
-- '?' segment over 4096 bytes, which bounds a pattern search's cost per byte.
local function pattern_of(seg)
  return (string.gsub(seg, '[%^%$%(%)%%%.%[%]%*%+%-%?]', function(c)
    if c == '?' then return '.' end
    return '%' .. c
  end))
end

local function segment_at(seg, name, at)
  if find(seg, '?', 1, true) == nil then return sub(name, at, at + #seg - 1) == seg end
  return find(name, '^' .. pattern_of(seg), at) ~= nil
end

local function segment_find(seg, name, from)
  if find(seg, '?', 1, true) == nil then return find(name, seg, from, true) end
  return find(name, pattern_of(seg), from)
end

local function wildcard(mask, name)
  mask, name = cut(mask), cut(name)
  local segs, at = {}, 1
  while true do
    local s = find(mask, '*', at, true)
    if s == nil then segs[#segs + 1] = sub(mask, at); break end
    segs[#segs + 1] = sub(mask, at, s - 1)
    at = s + 1
    while byte(mask, at) == STAR do at = at + 1 end
  end
  local n = #name
  if #segs == 1 then return #mask == n and (n == 0 or segment_at(mask, name, 1)) end
  local first, last = segs[1], segs[#segs]
  if #first + #last > n then return false end
  if #first > 0 and not segment_at(first, name, 1) then return false end
  local limit = n - #last + 1 -- where the last segment starts
  local pos = #first + 1
  for i = 2, #segs - 1 do
    local seg = segs[i]
    if #seg > 0 then
      local s = segment_find(seg, name, pos)
      if s == nil or s + #seg - 1 >= limit then return false end
      pos = s + #seg
    end
  end
  return #last == 0 or segment_at(last, name, limit)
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

-- A subscription's proc, pid and flags, or nil if its hash is missing or
-- damaged (it is then left out). ATTACHING also needs the sets an attach
-- adds to (a wake alone adds to the matching set, and leaves the
-- subscription out if that fails).
local function subscription(sid, attaching)
  local key = P .. 's:' .. sid
  local s = redis.pcall('HMGET', key, 'proc', 'pid', 'flags')
  if s.err then
    if find(s.err, 'WRONGTYPE', 1, true) == 1 then return nil end
    error(s)
  end
  local flags = tonumber(s[3])
  if s[1] == false or s[2] == false or flags == nil then return nil end
  if attaching and (not usable(P .. 'sb:' .. sid, 'set') or not usable(P .. 'm:' .. sid, 'set')) then
    return nil
  end
  return s[1], s[2], flags
end

local function alive(proc, now)
  local deadline = redis.call('ZSCORE', P .. 'procs', proc)
  return deadline ~= false and tonumber(deadline) >= now
end

-- Checks phase of a wake of NAME: the subscriptions to wake, as one flat
-- list sid, proc, pid, flags, sid, ... (no table per subscription). EXTRA,
-- if given, are SIDs about to be attached (already checked for it). A
-- damaged t:NAME is an error.
local function wake_plan(name, extra)
  local tkey = P .. 't:' .. name
  local sids = redis.pcall('SMEMBERS', tkey)
  if sids.err then failed(sids, 'set', tkey) end
  if extra and #extra > 0 then  -- a set's members are distinct; an added SID may repeat one
    local seen, all = {}, {}
    for _, list in ipairs({sids, extra}) do
      for _, sid in ipairs(list) do
        if not seen[sid] then
          seen[sid] = true
          all[#all + 1] = sid
        end
      end
    end
    sids = all
  end
  local plan, n = {}, 0
  for i = 1, #sids do
    local sid = sids[i]
    local proc, pid, flags = subscription(sid)
    if proc then
      plan[n + 1], plan[n + 2], plan[n + 3], plan[n + 4] = sid, proc, pid, flags
      n = n + 4
    end
  end
  return plan
end

-- Whether the subscription at I of PLAN is woken: one of the matching kind
-- first gets NAME in its matching set, and is left out if that is damaged.
local function joins(plan, i, name)
  return bit.band(plan[i + 3], 2) == 0 or tolerant('SADD', P .. 'm:' .. plan[i], name) ~= nil
end

-- The channel of the last process woken (one process's subscribers are
-- most often woken again next).
local channel_p, channel_proc, channel

-- One wake-up of PROC's proxies PIDS (comma-separated); DEADLINE (an
-- expiry's) tags it and logs it for the process.
local function publish(name, proc, pids, deadline)
  if deadline then
    pids = 'e:' .. deadline .. ':' .. pids .. ':' .. name
    local log = P .. 'ex:' .. proc
    if usable(log, 'list') then  -- a damaged log only loses the catch-up
      redis.call('RPUSH', log, pids)
      redis.call('LTRIM', log, -EXPIRY_LOG, -1)
    end
  end
  if proc ~= channel_proc or P ~= channel_p then
    channel_p, channel_proc, channel = P, proc, P .. 'w:' .. proc
  end
  redis.call('PUBLISH', channel, pids)
end

-- Changes phase: fills the matching sets, then publishes one wake-up per
-- subscribed process, its pids in the plan's order.
local function wake(name, plan, deadline)
  local n = #plan
  if n == 4 then  -- one subscription, the common case: no grouping
    if joins(plan, 1, name) then publish(name, plan[2], plan[3], deadline) end
    return
  end
  local per_proc, procs = {}, {}
  for i = 1, n, 4 do
    if joins(plan, i, name) then
      local proc = plan[i + 1]
      local pids = per_proc[proc]
      if pids == nil then
        pids = {}
        per_proc[proc] = pids
        procs[#procs + 1] = proc
      end
      pids[#pids + 1] = plan[i + 2]
    end
  end
  for _, proc in ipairs(procs) do publish(name, proc, concat(per_proc[proc], ','), deadline) end
end

local function attach(sid, name)
  redis.call('SADD', P .. 't:' .. name, sid)
  redis.call('SADD', P .. 'sb:' .. sid, name)
end

-- Checks phase of the first write of NAME: scans the pending list in order;
-- every matching entry of a live subscription attaches, and an exact one
-- also ends the scan and leaves the list. Entries of processes whose
-- heartbeat ran out take nothing, unless the writer's own has run out too
-- (the server was stalled: nobody is judged). Returns the SIDs and the exact
-- entry.
local function pending_plan(name, now, writer)
  local sids, exact = {}, nil
  local judge = writer ~= nil and alive(writer, now)
  for _, entry in ipairs(checked('zset', 'ZRANGE', P .. 'pending', 0, -1)) do
    local colon = find(entry, ':', 1, true)
    if colon then
      local sid, mask = sub(entry, 1, colon - 1), sub(entry, colon + 1)
      if wildcard(mask, name) then
        local proc = subscription(sid, true)
        if proc and (not judge or alive(proc, now)) and usable(P .. 'sq:' .. sid, 'set') then
          sids[#sids + 1] = sid
          if not is_wildcard(mask) then
            exact = {sid, entry}
            break
          end
        end
      end
    end
  end
  return sids, exact
end

-- write(prefix, name, type, bytes, validity_ms, priority[, proc, write_id[,
-- retry]]) -> 'created' | 'replaced' | 'refused', or the error
-- 'KELVORA_TYPE <stored type>' (nothing changed). It takes the prefix as
-- its first argument in place (the most frequent call: no copy of them).
--
-- Applied once: the block's w, wi and wr name its last writer with an id,
-- that write's id and its result (a write without an id leaves them). A
-- write that replaces another registered process's record first keeps it in
-- lw, unless lw holds a later id of that process (ids rise per process, and
-- only a process's latest write can be retried). A retry ('1') whose id is
-- in the block's record, or in lw (read only when retrying), returns the
-- recorded result and changes nothing; a write that is not a retry has a
-- new id and looks at no id. So a process writing its own blocks never
-- reads or writes lw, and sharing a block costs an HGET and an HSET of lw
-- when its writer changes.
--
-- Checks: the block's HMGET checks b:NAME, the wake's SMEMBERS t:NAME, the
-- HGET of lw (only where lw is read or changed) lw, and the first change,
-- of 'exp', that key; only a first write reads 'pending' and adds to
-- 'names'. The clock
-- is read only for a deadline (the block's or the write's) and for a first
-- write, and 'exp' is changed only for a deadline, the block's or the
-- write's. A replacing write without deadlines by the block's last writer
-- runs HMGET, SMEMBERS, one HSET of the value and the id, then the wake (per
-- subscriber an HMGET and perhaps an SADD, per process a PUBLISH).
local function write(args)
  local name, type_name, bytes = args[2], args[3], args[4]
  local validity, priority = tonumber(args[5]), tonumber(args[6])
  local proc, wid = args[7], args[8]
  if validity == nil or priority == nil or validity < 0 then
    return redis.error_reply('KELVORA_ARGS bad validity or priority')
  end
  local with_id = proc ~= nil and wid ~= nil
  local bkey = P .. 'b:' .. name
  local old = redis.pcall('HMGET', bkey, 'type', 'prio', 'deadline', 'erased', 'w', 'wi', 'wr')
  if old.err then failed(old, 'hash', bkey) end
  local writer = old[5]
  local keep = nil  -- {process, 'ID RESULT'}: another's record, for lw
  if with_id then
    if args[9] == '1' then
      if writer == proc and old[6] == wid and old[7] then return old[7] end
      local key = P .. 'lw'
      local saved = redis.pcall('HGET', key, proc)
      if type(saved) == 'table' then failed(saved, 'hash', key) end
      if saved and sub(saved, 1, #wid + 1) == wid .. ' ' then return sub(saved, #wid + 2) end
    end
    local other_id = writer and writer ~= proc and old[7] and tonumber(old[6])
    if other_id then
      local key = P .. 'lw'
      -- '0' at least while it is registered; nothing once it is removed.
      local saved = redis.pcall('HGET', key, writer)
      if type(saved) == 'table' then failed(saved, 'hash', key) end
      if saved and (tonumber(smatch(saved, '^%d+')) or 0) < other_id then
        keep = {writer, old[6] .. ' ' .. old[7]}
      end
    end
  end
  local now = nil  -- the server's clock, read only where it decides something
  local exists = old[1] or old[2] or old[3] or old[4] or writer or old[6] or old[7]
  if not exists then exists = redis.call('EXISTS', bkey) == 1 end
  local result, extra, exact = nil, nil, nil
  local in_exp = true  -- whether 'exp' may hold the block
  if not exists then
    need(P .. 'names', 'zset')
    now = now_ms()
    extra, exact = pending_plan(name, now, proc)
    result = 'created'
  else
    local old_prio, old_deadline = tonumber(old[2]), tonumber(old[3])
    if not old[1] or old_prio == nil or old_deadline == nil then
      damaged(bkey .. ' lacks type, prio or deadline')
    end
    if old[1] ~= type_name then return redis.error_reply('KELVORA_TYPE ' .. old[1]) end
    local valid = old[4] == '0'
    if valid and old_deadline ~= 0 then
      now = now_ms()
      valid = now <= old_deadline
    end
    if not valid or priority >= old_prio then result = 'replaced' else result = 'refused' end
    -- Every write without a deadline leaves 'exp', and only a write adds.
    in_exp = old_deadline ~= 0
  end
  local plan = wake_plan(name, extra)
  -- The first change: it fails on a damaged 'exp' with nothing changed, and
  -- every other key is checked, so from here on nothing can fail. A write
  -- without a deadline of a block that had none leaves 'exp' alone.
  local until_ms = '0'
  if validity ~= 0 then
    until_ms = ms_string((now or now_ms()) + validity)
    checked('zset', 'ZADD', P .. 'exp', until_ms, name)
  elseif in_exp then
    checked('zset', 'ZREM', P .. 'exp', name)
  end
  if keep then redis.call('HSET', P .. 'lw', keep[1], keep[2]) end
  -- Refused writes too: clear the mark, refresh the validity, wake. One
  -- HSET of the fields that change.
  if result == 'replaced' and old[4] == '0' and until_ms == old[3]
     and (not with_id or (writer == proc and old[7] == 'replaced')) then
    if with_id then
      redis.call('HSET', bkey, 'value', bytes, 'wi', wid)
    else
      redis.call('HSET', bkey, 'value', bytes)
    end
  else
    local f = {bkey}
    if result == 'created' then
      f[2], f[3], f[4], f[5], f[6], f[7] = 'type', type_name, 'prio', '1', 'erased', '0'
    elseif old[4] ~= '0' then
      f[2], f[3] = 'erased', '0'
    end
    if result ~= 'refused' then f[#f + 1], f[#f + 2] = 'value', bytes end
    if until_ms ~= old[3] then f[#f + 1], f[#f + 2] = 'deadline', until_ms end
    if with_id then
      if writer ~= proc then f[#f + 1], f[#f + 2] = 'w', proc end
      f[#f + 1], f[#f + 2] = 'wi', wid
      if old[7] ~= result then f[#f + 1], f[#f + 2] = 'wr', result end
    end
    if f[2] then redis.call('HSET', unpack(f)) end
  end
  if result == 'created' then
    redis.call('ZADD', P .. 'names', 0, name)
    for _, sid in ipairs(extra) do attach(sid, name) end
    if exact then
      redis.call('ZREM', P .. 'pending', exact[2])
      redis.call('SREM', P .. 'sq:' .. exact[1], exact[2])
    end
  end
  wake(name, plan)
  return result
end

-- The lexicographic range bound just past every name that starts with PREFIX.
local function after_prefix(prefix)
  while #prefix > 0 and byte(prefix, #prefix) == 255 do prefix = sub(prefix, 1, #prefix - 1) end
  if #prefix == 0 then return '+' end
  return '(' .. sub(prefix, 1, #prefix - 1) .. string.char(byte(prefix, #prefix) + 1)
end

-- Attaches SID to the names in [from, to) that MASK matches, at most
-- ATTACH_CHUNK of them looked at; fills the matching set too when REFILL.
-- Returns how many matched and where the next chunk starts ('' when done).
local function attach_range(sid, mask, from, to, refill)
  local names = redis.call('ZRANGEBYLEX', P .. 'names', from, to, 'LIMIT', 0, ATTACH_CHUNK)
  local found = 0
  for _, name in ipairs(names) do
    if wildcard(mask, name) and usable(P .. 't:' .. name, 'set') then
      attach(sid, name)
      if refill then redis.call('SADD', P .. 'm:' .. sid, name) end
      found = found + 1
    end
  end
  if #names < ATTACH_CHUNK then return found, '' end
  return found, '(' .. names[#names]
end

local function range_of(mask)
  local literal = cut(mask)
  local star, query = find(literal, '*', 1, true), find(literal, '?', 1, true)
  local first = star
  if first == nil or (query ~= nil and query < first) then first = query end
  local prefix = sub(literal, 1, first - 1)
  return '[' .. prefix, after_prefix(prefix)
end

-- attach(proc, pid, mask, flags, order, refill) -> {sid, order, cursor}.
-- The process must be registered (else the error KELVORA_UNKNOWN). An exact
-- mask attaches to its block, or waits pending if there is none; a wildcard
-- mask is pending at once (so blocks created meanwhile reach it) and is
-- attached to the existing blocks it matches in chunks: while the cursor is
-- not '', the client calls attach_more. ORDER (0 = a new one) places the
-- pending entry among all others: a re-registration passes its original one.
-- With REFILL, the matching set is filled from the attached blocks. Wakes
-- nobody.
local function attach_subscription(args)
  local proc, pid, mask, flags = args[1], args[2], args[3], tonumber(args[4])
  local order, refill = tonumber(args[5]), args[6] == '1'
  if flags == nil or order == nil then return redis.error_reply('KELVORA_ARGS bad flags or order') end
  if redis.call('ZSCORE', P .. 'procs', proc) == false then
    return redis.error_reply('KELVORA_UNKNOWN process not registered')
  end
  need(P .. 'pp:' .. proc, 'hash')
  need(P .. 'ps:' .. proc, 'set')
  need(P .. 'pending', 'zset')
  need(P .. 'names', 'zset')
  need(P .. 'seq', 'string')
  local sid = redis.call('HGET', P .. 'pp:' .. proc, pid)
  if sid then
    need(P .. 's:' .. sid, 'hash')
    need(P .. 'sb:' .. sid, 'set')
    need(P .. 'sq:' .. sid, 'set')
    need(P .. 'm:' .. sid, 'set')
    local old = tonumber(redis.call('HGET', P .. 's:' .. sid, 'flags')) or 0
    order = tonumber(redis.call('HGET', P .. 's:' .. sid, 'order')) or order
    redis.call('HSET', P .. 's:' .. sid, 'flags', bit.bor(old, flags))
  else
    local seq = tonumber(redis.call('GET', P .. 'seq') or '0')
    if seq == nil then damaged(P .. 'seq is not a number') end
    if order == 0 then
      order = seq + 1
      redis.call('SET', P .. 'seq', ms_string(order))
    elseif order > seq then
      redis.call('SET', P .. 'seq', ms_string(order))
    end
    sid = tostring(redis.call('INCR', P .. 'sid'))
    for _, k in ipairs({'s:', 'sb:', 'sq:', 'm:'}) do redis.call('DEL', P .. k .. sid) end
    redis.call('HSET', P .. 'pp:' .. proc, pid, sid)
    redis.call('HSET', P .. 's:' .. sid, 'proc', proc, 'pid', pid, 'flags', flags,
               'order', ms_string(order))
    redis.call('SADD', P .. 'ps:' .. proc, sid)
  end
  local entry = sid .. ':' .. mask
  if is_wildcard(mask) then
    redis.call('ZADD', P .. 'pending', ms_string(order), entry)
    redis.call('SADD', P .. 'sq:' .. sid, entry)
    local from, to = range_of(mask)
    local _, cursor = attach_range(sid, mask, from, to, refill)
    return {sid, ms_string(order), cursor}
  end
  -- The name itself, and names that continue after a zero byte.
  local literal = cut(mask)
  local found = 0
  if redis.call('EXISTS', P .. 'b:' .. literal) == 1 and usable(P .. 't:' .. literal, 'set') then
    attach(sid, literal)
    if refill then redis.call('SADD', P .. 'm:' .. sid, literal) end
    found = 1
  end
  local more = attach_range(sid, mask, '[' .. literal .. '\0', '(' .. literal .. '\1', refill)
  if found + more == 0 then
    redis.call('ZADD', P .. 'pending', ms_string(order), entry)
    redis.call('SADD', P .. 'sq:' .. sid, entry)
  else
    -- Attached again in place (a re-registration): no longer waiting.
    redis.call('ZREM', P .. 'pending', entry)
    redis.call('SREM', P .. 'sq:' .. sid, entry)
  end
  return {sid, ms_string(order), ''}
end

-- attach_more(proc, sid, mask, cursor, refill) -> the next cursor ('' when
-- done). Continues a wildcard attach; a subscription detached or removed
-- meanwhile ends it.
local function attach_more(args)
  local proc, sid, mask, cursor, refill = args[1], args[2], args[3], args[4], args[5] == '1'
  if not usable(P .. 's:' .. sid, 'hash') or redis.call('HGET', P .. 's:' .. sid, 'proc') ~= proc then
    return ''
  end
  need(P .. 'names', 'zset')
  need(P .. 'sb:' .. sid, 'set')
  need(P .. 'm:' .. sid, 'set')
  local _, to = range_of(mask)
  local _, next_cursor = attach_range(sid, mask, cursor, to, refill)
  return next_cursor
end

-- read(proc, pid, cursor) -> {next cursor, then name, type, value, deadline,
-- erased for each block}. A matching set of at most READ_CHUNK blocks is read
-- whole (cursor '0' back); a larger one in chunks of a set scan.
local function read(args)
  local sid = redis.call('HGET', P .. 'pp:' .. args[1], args[2])
  if not sid or not usable(P .. 'm:' .. sid, 'set') then return {'0'} end
  local mkey = P .. 'm:' .. sid
  local names, cursor
  if args[3] == '0' and redis.call('SCARD', mkey) <= READ_CHUNK then
    names, cursor = redis.call('SMEMBERS', mkey), '0'
  else
    local r = redis.call('SSCAN', mkey, args[3], 'COUNT', READ_CHUNK)
    cursor, names = r[1], r[2]
  end
  local out = {cursor}
  for _, name in ipairs(names) do
    local bkey = P .. 'b:' .. name
    if usable(bkey, 'hash') then
      local b = redis.call('HMGET', bkey, 'type', 'value', 'deadline', 'erased')
      if b[1] and b[2] then
        out[#out + 1] = name
        for i = 1, 4 do out[#out + 1] = b[i] or '0' end
      end
    end
  end
  return out
end

-- sweep(limit) -> how many blocks were looked at. Marks up to LIMIT blocks
-- whose deadline has passed, each once per expiry (it leaves 'exp'), and
-- wakes them in byte order of their names. A block whose key was deleted or
-- damaged only leaves 'exp'.
local function sweep(args)
  local limit = tonumber(args[1])
  local key = P .. 'exp'
  need(key, 'zset')
  local names = redis.call('ZRANGEBYSCORE', key, '-inf', '(' .. ms_string(now_ms()), 'LIMIT', 0, limit)
  if #names == 0 then return 0 end
  table.sort(names, bytes_less)
  local plans, deadlines = {}, {}
  for i, name in ipairs(names) do
    local bkey = P .. 'b:' .. name
    if redis.call('TYPE', bkey)['ok'] == 'hash' and usable(P .. 't:' .. name, 'set') then
      plans[i] = wake_plan(name)
      deadlines[i] = redis.call('HGET', bkey, 'deadline') or '0'
    end
  end
  for i, name in ipairs(names) do
    redis.call('ZREM', key, name)
    if plans[i] then
      redis.call('HSET', P .. 'b:' .. name, 'erased', '1')
      wake(name, plans[i], deadlines[i])
    end
  end
  return #names
end

-- Removes subscription SID from the pending list and its matching set, and
-- from every block: at once for up to COLLECT_CHUNK blocks, else later in
-- chunks by collect() (its attachments move to gc:SID, listed in 'gc'; a
-- wake finds no s:SID and passes them by meanwhile). True if it was attached
-- or pending.
local function remove_subscription(sid)
  local any = false
  local sb = P .. 'sb:' .. sid
  if usable(sb, 'set') then
    local n = redis.call('SCARD', sb)
    any = n > 0
    if n <= COLLECT_CHUNK then
      for _, name in ipairs(redis.call('SMEMBERS', sb)) do
        if usable(P .. 't:' .. name, 'set') then redis.call('SREM', P .. 't:' .. name, sid) end
      end
    elseif usable(P .. 'gc', 'set') then
      redis.call('RENAME', sb, P .. 'gc:' .. sid)
      redis.call('SADD', P .. 'gc', sid)
    end
  end
  if usable(P .. 'sq:' .. sid, 'set') and usable(P .. 'pending', 'zset') then
    for _, entry in ipairs(redis.call('SMEMBERS', P .. 'sq:' .. sid)) do
      redis.call('ZREM', P .. 'pending', entry)
      any = true
    end
  end
  -- UNLINK: a large matching set is freed off the server's main thread.
  redis.call('UNLINK', sb, P .. 'sq:' .. sid, P .. 'm:' .. sid, P .. 's:' .. sid)
  return any
end

-- collect(limit) -> how many attachments of removed subscriptions were
-- removed from their blocks (at most LIMIT).
local function collect(args)
  local limit = tonumber(args[1])
  if not usable(P .. 'gc', 'set') then return 0 end
  local done = 0
  while done < limit do
    local sid = redis.call('SRANDMEMBER', P .. 'gc')
    if not sid then break end
    local key = P .. 'gc:' .. sid
    local names = {}
    if usable(key, 'set') then names = redis.call('SPOP', key, limit - done) end
    for _, name in ipairs(names) do
      if usable(P .. 't:' .. name, 'set') then redis.call('SREM', P .. 't:' .. name, sid) end
    end
    done = done + #names
    if #names == 0 or redis.call('EXISTS', key) == 0 then redis.call('SREM', P .. 'gc', sid) end
  end
  return done
end

local function remove_process(proc)
  if usable(P .. 'ps:' .. proc, 'set') then
    for _, sid in ipairs(redis.call('SMEMBERS', P .. 'ps:' .. proc)) do remove_subscription(sid) end
  end
  redis.call('DEL', P .. 'ps:' .. proc, P .. 'pp:' .. proc, P .. 'ex:' .. proc)
  redis.call('ZREM', P .. 'procs', proc)
  if usable(P .. 'lw', 'hash') then redis.call('HDEL', P .. 'lw', proc) end
end

-- join(proc, ttl_ms): registers the process from scratch (any earlier
-- registration and its subscriptions are removed first).
local function join(args)
  need(P .. 'procs', 'zset')
  remove_process(args[1])
  redis.call('ZADD', P .. 'procs', ms_string(now_ms() + tonumber(args[2])), args[1])
  -- Others keep its write records from now on (a damaged lw: they cannot).
  if usable(P .. 'lw', 'hash') then redis.call('HSET', P .. 'lw', args[1], '0') end
  return 1
end

-- leave(proc): removes the process and every subscription of it.
local function leave(args)
  need(P .. 'procs', 'zset')
  remove_process(args[1])
  return 1
end

-- detach(proc, pid) -> 1 if the subscription was attached or pending, else 0.
local function detach(args)
  local proc, pid = args[1], args[2]
  need(P .. 'pp:' .. proc, 'hash')
  need(P .. 'ps:' .. proc, 'set')
  local sid = redis.call('HGET', P .. 'pp:' .. proc, pid)
  if not sid then return 0 end
  redis.call('HDEL', P .. 'pp:' .. proc, pid)
  redis.call('SREM', P .. 'ps:' .. proc, sid)
  if remove_subscription(sid) then return 1 end
  return 0
end

-- beat(proc, ttl_ms, subscriptions) -> 1 if the server holds the process's
-- registration with that many subscriptions (-1: not counted) and renews it; 2 if it does
-- but the heartbeat had run out (renewed; first writes meanwhile may have
-- passed its pending entries by, so the client attaches them again in
-- place); else 0 (never registered, taken for dead, or a restart lost them:
-- the client registers again). Then, only if the caller's own heartbeat had not run out, removes
-- processes whose heartbeat has: after a stall of the server every heartbeat
-- has run out, and the first process to beat must not take the others for
-- dead. The one that beats late renews itself and judges at its next beat.
local function beat(args)
  local proc, ttl, count = args[1], tonumber(args[2]), tonumber(args[3])
  local key = P .. 'procs'
  need(key, 'zset')
  local deadline = redis.call('ZSCORE', key, proc)
  if deadline == false then return 0 end
  if count == nil or not usable(P .. 'ps:' .. proc, 'set')
     or (count >= 0 and redis.call('SCARD', P .. 'ps:' .. proc) ~= count) then
    return 0
  end
  local now = now_ms()
  redis.call('ZADD', key, ms_string(now + ttl), proc)
  if tonumber(deadline) < now then return 2 end
  do
    for _, dead in ipairs(redis.call('ZRANGEBYSCORE', key, '-inf', '(' .. ms_string(now),
                                     'LIMIT', 0, REAP_CHUNK)) do
      remove_process(dead)
    end
  end
  return 1
end

-- expiries(proc) -> the process's expiry log, oldest first (empty if it is
-- damaged).
local function expiries(args)
  local log = P .. 'ex:' .. args[1]
  if not usable(log, 'list') then return {} end
  return redis.call('LRANGE', log, 0, -1)
end

local function match(args)
  if wildcard(args[1], args[2]) then return 1 end
  return 0
end

-- Sets P to the prefix PREFIX if it is one; the last one accepted is known.
local known_prefix
local function set_prefix(prefix)
  if prefix ~= known_prefix then
    if type(prefix) ~= 'string' or sub(prefix, 1, 7) ~= 'kelvora' then return false end
    known_prefix = prefix
  end
  P = prefix
  return true
end

local function entry(f)
  return function(_, args)
    bind()
    if not set_prefix(args[1]) then return redis.error_reply('KELVORA_ARGS no key prefix') end
    table.remove(args, 1)
    return f(args)
  end
end

local function write_entry(_, args)
  bind()
  if not set_prefix(args[1]) then return redis.error_reply('KELVORA_ARGS no key prefix') end
  return write(args)
end

local function version()
  return VERSION
end

redis.register_function('kelvora_write', write_entry)
redis.register_function('kelvora_attach', entry(attach_subscription))
redis.register_function('kelvora_attach_more', entry(attach_more))
redis.register_function{function_name = 'kelvora_read', callback = entry(read), flags = {'no-writes'}}
redis.register_function('kelvora_detach', entry(detach))
redis.register_function('kelvora_join', entry(join))
redis.register_function('kelvora_leave', entry(leave))
redis.register_function('kelvora_sweep', entry(sweep))
redis.register_function('kelvora_collect', entry(collect))
redis.register_function('kelvora_beat', entry(beat))
redis.register_function{function_name = 'kelvora_expiries', callback = entry(expiries), flags = {'no-writes'}}
redis.register_function{function_name = 'kelvora_match', callback = entry(match), flags = {'no-writes'}}
redis.register_function{function_name = 'kelvora_version', callback = version, flags = {'no-writes'}}
