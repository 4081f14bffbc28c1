// The Lua scripts the nodes run in Redis. A script runs alone there, so each
// of these steps is atomic however many nodes run it at once.
#pragma once

namespace koru::cluster {

// True when the stream id a comes before b ("milliseconds-sequence").
#define KORU_CLUSTER_BEFORE                                                     \
  "local function before(a, b)\n"                                               \
  "  local am, as = string.match(a, '^(%d+)-(%d+)$')\n"                         \
  "  local bm, bs = string.match(b, '^(%d+)-(%d+)$')\n"                         \
  "  am, as, bm, bs = tonumber(am), tonumber(as), tonumber(bm), tonumber(bs)\n" \
  "  return am < bm or (am == bm and as < bs)\n"                                \
  "end\n"

// A node's start: it becomes a member, reading from the newest snapshot (or,
// before the first snapshot, from the start of the log with the seed as its
// users), and its position holds the log's trimming back until it runs.
// KEYS: seed, snapshot, members, positions. ARGV: this node's users file, the
// alive prefix, the member, the lease of a joining member in milliseconds.
// Returns {the id read from, the state ("" for none), the users file}.
inline constexpr const char* kJoinScript = R"(
local function join(position)
  redis.call('SET', ARGV[2] .. ARGV[3], '1', 'PX', ARGV[4])
  redis.call('SADD', KEYS[3], ARGV[3])
  redis.call('HSET', KEYS[4], ARGV[3], position)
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

// Every half second from every node: renews this member's key and position,
// logs every member whose key has expired as gone, trims the log behind the
// newest snapshot and every member's position, and says whether this node is
// to write a snapshot now (one node at a time, at most once a spacing).
// KEYS: members, log, positions, snapshot, trimmed, claim.
// ARGV: alive prefix, member, alive ms, time text, position, now ms,
//       entries that call for a snapshot, ms that call for one, spacing ms.
// Returns {"ok" or "behind" (entries after the position are trimmed), due, digest of the snapshot's users}.
inline constexpr const char* kHeartbeatScript = KORU_CLUSTER_BEFORE R"(
local trimmed = redis.call('GET', KEYS[5]) or '0-0'
if before(ARGV[5], trimmed) then return {'behind', 0, ''} end
redis.call('SET', ARGV[1] .. ARGV[2], '1', 'PX', ARGV[3])
redis.call('SADD', KEYS[1], ARGV[2])
redis.call('HSET', KEYS[3], ARGV[2], ARGV[5])
for _, m in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if redis.call('EXISTS', ARGV[1] .. m) == 0 then
    redis.call('SREM', KEYS[1], m)
    redis.call('HDEL', KEYS[3], m)
    redis.call('XADD', KEYS[2], '*', 'k', 'g', 'm', ARGV[2], 'c', '0', 't', ARGV[4], 'a', '0', 'd', m)
  end
end
local snap = redis.call('HMGET', KEYS[4], 'id', 'at', 'digest')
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
  local age = tonumber(ARGV[6]) - tonumber(snap[2] or '0')
  if redis.call('XLEN', KEYS[2]) >= tonumber(ARGV[7]) or age >= tonumber(ARGV[8]) then
    if redis.call('SET', KEYS[6], ARGV[2], 'NX', 'PX', ARGV[9]) then due = 1 end
  end
end
return {'ok', due, snap[3] or ''}
)";

// A snapshot written, unless a newer one is there. The users file goes along
// only when it changed (ARGV[5] = "1"); otherwise the digest must still match.
// KEYS: snapshot, seed. ARGV: id, state, users digest, users file, file sent, now ms.
inline constexpr const char* kSnapshotScript = KORU_CLUSTER_BEFORE R"(
local current = redis.call('HGET', KEYS[1], 'id')
if current and not before(current, ARGV[1]) then return 0 end
if ARGV[5] == '1' then
  redis.call('HSET', KEYS[1], 'users', ARGV[4], 'digest', ARGV[3])
elseif redis.call('HGET', KEYS[1], 'digest') ~= ARGV[3] then
  return 0
end
redis.call('HSET', KEYS[1], 'id', ARGV[1], 'state', ARGV[2], 'at', ARGV[6])
redis.call('DEL', KEYS[2])
return 1
)";

// An orderly stop: the member is gone at once.
// KEYS: members, log, positions. ARGV: alive prefix, member, time text.
inline constexpr const char* kLeaveScript = R"(
redis.call('DEL', ARGV[1] .. ARGV[2])
redis.call('SREM', KEYS[1], ARGV[2])
redis.call('HDEL', KEYS[3], ARGV[2])
redis.call('XADD', KEYS[2], '*', 'k', 'g', 'm', ARGV[2], 'c', '0', 't', ARGV[3], 'a', '0', 'd', ARGV[2])
return 1
)";

#undef KORU_CLUSTER_BEFORE

}  // namespace koru::cluster
