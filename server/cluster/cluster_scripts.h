// The Lua scripts the nodes run in Redis. A script runs alone there, so each
// of these steps is atomic however many nodes run it at once. Every key a
// script touches is passed in KEYS; times come from Redis's own clock (TIME),
// so that the nodes' clocks need not agree for liveness and snapshot ages.
#pragma once

namespace koru::cluster {

// True when the stream id a comes before b ("milliseconds-sequence"); Redis's
// clock in milliseconds; and a member logged gone by another (out of the
// deadlines and positions, and an entry "gone" in the log).
#define KORU_CLUSTER_HELPERS                                                                   \
  "local function before(a, b)\n"                                                              \
  "  local am, as = string.match(a, '^(%d+)-(%d+)$')\n"                                        \
  "  local bm, bs = string.match(b, '^(%d+)-(%d+)$')\n"                                        \
  "  am, as, bm, bs = tonumber(am), tonumber(as), tonumber(bm), tonumber(bs)\n"                \
  "  return am < bm or (am == bm and as < bs)\n"                                               \
  "end\n"                                                                                      \
  "local function now_ms()\n"                                                                  \
  "  local t = redis.call('TIME')\n"                                                           \
  "  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"                       \
  "end\n"                                                                                      \
  "local function gone(alive, positions, log, by, time, m)\n"                                  \
  "  redis.call('ZREM', alive, m)\n"                                                           \
  "  redis.call('HDEL', positions, m)\n"                                                       \
  "  redis.call('XADD', log, '*', 'k', 'g', 'm', by, 'c', '0', 't', time, 'a', '0', 'd', m)\n" \
  "end\n"

// A node's start: it becomes a member, reading from the newest snapshot (or,
// before the first snapshot, from the start of the log with the seed as its
// users), and its position holds the log's trimming back until it runs.
// Members of an earlier run of the same node (its name before the last '/')
// are logged gone at once: node names are unique, so such a member is a run
// that died (a restart after a kill need not wait for its deadline to pass,
// and the nicknames its users held are free again).
// KEYS: seed, snapshot, alive, positions, log. ARGV: this node's users file,
// the member, the lease of a joining member in milliseconds, the node's name,
// the time text of the entries.
// Returns {the id read from, the state ("" for none), the users file}.
inline constexpr const char* kJoinScript = KORU_CLUSTER_HELPERS R"(
for _, m in ipairs(redis.call('ZRANGE', KEYS[3], 0, -1)) do
  if m ~= ARGV[2] and string.match(m, '^(.*)/[^/]*$') == ARGV[4] then
    gone(KEYS[3], KEYS[4], KEYS[5], ARGV[2], ARGV[5], m)
  end
end
local function join(position)
  redis.call('ZADD', KEYS[3], now_ms() + tonumber(ARGV[3]), ARGV[2])
  redis.call('HSET', KEYS[4], ARGV[2], position)
end
local snap = redis.call('HMGET', KEYS[2], 'id', 'state', 'users')
if snap[1] then
  join(snap[1])
  return {snap[1], snap[2], snap[3]}
end
if redis.call('EXISTS', KEYS[1]) == 0 then
  redis.call('SET', KEYS[1], ARGV[1])
end
join('0-0')
return {'0-0', '', redis.call('GET', KEYS[1])}
)";

// Every half second from every node: moves this member's deadline on and
// renews its position, logs every member whose deadline has passed as gone,
// trims the log behind the newest snapshot and every member's position, and
// says whether this node is to write a snapshot now (one node at a time, at
// most once a spacing, and at least the share times what the last one held
// its writer's loop).
// KEYS: alive (member -> deadline in ms), log, positions, snapshot, trimmed, claim.
// ARGV: member, alive ms, time text, position, entries that call for a
//       snapshot, ms that call for one, spacing ms, share.
// Returns {"ok" or "behind" (entries after the position are trimmed), due, digest of the snapshot's users}.
inline constexpr const char* kHeartbeatScript = KORU_CLUSTER_HELPERS R"(
local trimmed = redis.call('GET', KEYS[5]) or '0-0'
if before(ARGV[4], trimmed) then return {'behind', 0, ''} end
local now = now_ms()
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1])
redis.call('HSET', KEYS[3], ARGV[1], ARGV[4])
for _, m in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', '(' .. now)) do
  gone(KEYS[1], KEYS[3], KEYS[2], ARGV[1], ARGV[3], m)
end
local snap = redis.call('HMGET', KEYS[4], 'id', 'at', 'digest', 'held')
if snap[1] then
  local low = snap[1]
  for _, p in ipairs(redis.call('HVALS', KEYS[3])) do
    if before(p, low) then low = p end
  end
  -- Whole nodes of the stream at a time, with no cap on how many (LIMIT 0):
  -- what was not removed yet goes at a later heartbeat.
  redis.call('XTRIM', KEYS[2], 'MINID', '~', low, 'LIMIT', 0)
  if before(trimmed, low) then redis.call('SET', KEYS[5], low) end
end
local due = 0
local newest = redis.call('XREVRANGE', KEYS[2], '+', '-', 'COUNT', 1)
if newest[1] and (not snap[1] or before(snap[1], newest[1][1])) then
  local age = now - tonumber(snap[2] or '0')
  if redis.call('XLEN', KEYS[2]) >= tonumber(ARGV[5]) or age >= tonumber(ARGV[6]) then
    local spacing = math.max(tonumber(ARGV[7]), tonumber(snap[4] or '0') * tonumber(ARGV[8]))
    if redis.call('SET', KEYS[6], ARGV[1], 'NX', 'PX', spacing) then due = 1 end
  end
end
return {'ok', due, snap[3] or ''}
)";

// A snapshot written, unless a newer one is there. The users file goes along
// only when it changed (ARGV[5] = "1"); otherwise the digest must still match.
// KEYS: snapshot, seed. ARGV: id, state, users digest, users file, file sent,
// ms it held its writer's loop.
inline constexpr const char* kSnapshotScript = KORU_CLUSTER_HELPERS R"(
local current = redis.call('HGET', KEYS[1], 'id')
if current and not before(current, ARGV[1]) then return 0 end
if ARGV[5] == '1' then
  redis.call('HSET', KEYS[1], 'users', ARGV[4], 'digest', ARGV[3])
elseif redis.call('HGET', KEYS[1], 'digest') ~= ARGV[3] then
  return 0
end
redis.call('HSET', KEYS[1], 'id', ARGV[1], 'state', ARGV[2], 'at', now_ms(), 'held', ARGV[6])
redis.call('DEL', KEYS[2])
return 1
)";

// An orderly stop: the member is gone at once.
// KEYS: alive, log, positions. ARGV: member, time text.
inline constexpr const char* kLeaveScript = KORU_CLUSTER_HELPERS R"(
gone(KEYS[1], KEYS[3], KEYS[2], ARGV[1], ARGV[2], ARGV[1])
return 1
)";

#undef KORU_CLUSTER_HELPERS

}  // namespace koru::cluster
