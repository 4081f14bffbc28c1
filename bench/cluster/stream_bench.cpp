// What one Redis Stream carries: a writer appends entries the size of a chat
// request (pipelined, as a node does), and 1..N readers each read the whole
// stream in order (as every node does). Prints one RESULT line.
//   cluster_stream_bench PORT REQUESTS READERS [PIPELINE [PER_ENTRY]]
// PIPELINE: appends sent before their answers are read (256); PER_ENTRY:
// requests carried by one entry (1), as a node would write all requests of
// one loop turn as one entry.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* kStream = "bench:log";

redisContext* Connect(int port) {
  redisContext* c = redisConnect("127.0.0.1", port);
  if (!c || c->err) {
    std::fprintf(stderr, "cannot connect to Redis on port %d\n", port);
    std::exit(1);
  }
  return c;
}

void Append(int port, long entries, long pipeline, long perEntry) {
  redisContext* c = Connect(port);
  // A short room text with its room name, and its end byte between requests.
  std::string text;
  for (long i = 0; i < perEntry; ++i) text += std::string(40, 't') + '\x1f';
  for (long done = 0; done < entries;) {
    const long batch = std::min<long>(pipeline, entries - done);
    for (long i = 0; i < batch; ++i)
      redisAppendCommand(c, "XADD %s * k r m node-a/1.1 c %ld t 46000.5 a 2130706433 d %b", kStream, done + i,
                         text.data(), text.size());
    for (long i = 0; i < batch; ++i) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK) std::exit(1);
      freeReplyObject(reply);
    }
    done += batch;
  }
  redisFree(c);
}

void Read(int port, long entries) {
  redisContext* c = Connect(port);
  std::string last = "0-0";
  for (long seen = 0; seen < entries;) {
    auto* reply = static_cast<redisReply*>(
        redisCommand(c, "XREAD COUNT 1000 BLOCK 1000 STREAMS %s %s", kStream, last.c_str()));
    if (!reply) std::exit(1);
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 1) {
      const redisReply* list = reply->element[0]->element[1];
      seen += static_cast<long>(list->elements);
      if (list->elements > 0) last = list->element[list->elements - 1]->element[0]->str;
    }
    freeReplyObject(reply);
  }
  redisFree(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: cluster_stream_bench PORT REQUESTS READERS [PIPELINE [PER_ENTRY]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long requests = std::atol(argv[2]);
  const int readers = std::atoi(argv[3]);
  const long pipeline = argc > 4 ? std::max(1L, std::atol(argv[4])) : 256;
  const long perEntry = argc > 5 ? std::max(1L, std::atol(argv[5])) : 1;
  const long entries = (requests + perEntry - 1) / perEntry;
  redisContext* c = Connect(port);
  freeReplyObject(redisCommand(c, "DEL %s", kStream));
  redisFree(c);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.emplace_back(Append, port, entries, pipeline, perEntry);
  for (int r = 0; r < readers; ++r) threads.emplace_back(Read, port, entries);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long carried = entries * perEntry;
  std::printf(
      "RESULT scenario=stream readers=%d pipeline=%ld per_entry=%ld entries=%ld seconds=%.3f "
      "entries_per_s=%.0f requests_per_s=%.0f deliveries_per_s=%.0f\n",
      readers, pipeline, perEntry, entries, seconds, entries / seconds, carried / seconds,
      carried * readers / seconds);
  return 0;
}
