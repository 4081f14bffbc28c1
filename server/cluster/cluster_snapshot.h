// A snapshot of the chat as every node of a cluster holds it after one entry
// of the log: the users of every node with their rooms, flags and away texts,
// the rooms with their members, topics, settings and bans, the server's bans
// and the counts of failed logins and registrations. A node that joins builds
// its engine from the newest snapshot and applies only the entries after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cluster_user.h"
#include "registered_users.h"
#include "server_state.h"

namespace koru::cluster {

// expected: the size of the last one, room taken at once.
std::string SaveChatState(const ServerState& state, uint64_t serials, const ClusterUsers& users,
                          std::size_t expected = 0);

// Replaces the engine's users and rooms by the snapshot's (no user hears of
// it: a node loads a snapshot before it has users of its own). The registered
// users must be loaded first: the users' accounts are found there. False when
// the bytes are no snapshot this version reads; the state is then cleared.
bool LoadChatState(std::string_view bytes, ServerState& state, uint64_t& serials, ClusterUsers& users,
                   const bool& applying);

// The registered users as the file koru3srv.udb holds them (a free slot as a
// record of zeros): what a joining node writes before it opens its file.
std::string UserFileImage(const RegisteredUsers& users);
// A short fingerprint of such an image (its CRC-32 and size): a snapshot
// carries the image again only when it changed.
std::string ImageDigest(std::string_view image);

}  // namespace koru::cluster
