// Readers of outside bytes: the INI profile, the comma text, numbers, the IP
// list matcher and the user database loader. None may crash on any input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "ip_list.h"
#include "profile_file.h"
#include "registered_users.h"
#include "settings.h"

namespace koru {
namespace {

void FuzzProfile(std::string_view text) {
  for (const auto limits : {kServerProfileLimits, kConsoleProfileLimits}) {
    ProfileFile ini = ProfileFile::FromText(text, limits);
    const Settings s = ReadSettings(ini);
    (void)s;
    for (const auto& key : ini.SectionKeys("System rooms")) (void)ini.Value("System rooms", key);
    // A written key reads back as written when it survives the file format.
    ini.Write("General", "Chatname", "written");
    if (ini.ReadText("General", "Chatname", "") != "written") Broken("written key does not read back");
    ini.EraseSection("Banners");
    if (ini.Value("Banners", "Update interval")) Broken("erased section still read");
    const ProfileFile again = ProfileFile::FromText(ini.Text(), limits);
    if (again.ReadText("General", "Chatname", "") != "written") Broken("round trip lost the key");
  }
}

void FuzzLists(std::string_view text) {
  const auto split = text.find('\n');
  const std::string_view address = text.substr(0, split);
  const auto entries = SplitCommaText(split == std::string_view::npos ? "" : text.substr(split + 1));
  (void)MatchIPList(address, entries, true);
  (void)ParseNumber(address);
}

void FuzzDatabase(const uint8_t* data, std::size_t size) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string path = std::string(base) + "/koru-fuzz-load-" + std::to_string(getpid()) + ".udb";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  RegisteredUsers table;
  table.SetFailureReporter([](std::string_view) {});
  const auto result = table.Load(path);
  // A torn last record is left out; every whole record keeps its slot.
  if (result != RegisteredUsers::LoadResult::Ok) Broken("a readable file did not load");
  if (table.SlotCount() != size / kUserRecordSize) Broken("slot count");
  {
    for (std::size_t i = 0; i < table.SlotCount(); ++i) {
      const UserRecord* r = table.Slot(i);
      if (r && !table.Find(r->Nickname())) Broken("a used slot is not found by its name");
    }
    UserRecord added;
    added.SetNickname("fuzzed");
    if (!table.Find("fuzzed")) table.Free(table.Add(added));
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace koru

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      koru::FuzzProfile(rest);
      break;
    case 1:
      koru::FuzzLists(rest);
      break;
    case 2:
      koru::FuzzDatabase(data + 1, size - 1);
      break;
  }
  return 0;
}
