// The agent's own settings file: any bytes read. The token (and a few other
// lookups) come back as one line of the file, and the same lookup in other
// letter case gives the same value.

#include <QString>

#include "FuzzSupport.h"
#include "app/HostSetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = syncora::fuzz::ScratchFolder() / "Setup.ini";
  syncora::fuzz::WriteFile(file, data, size);
  const QString path = QString::fromStdString(file.string());

  struct Lookup {
    const char* section;
    const char* key;
    const char* otherCase;  // the same section, other letters
  };
  static constexpr Lookup kLookups[] = {
      {"APIREPLICADOR", "TOKEN", "apiReplicador"},
      {"a", "b", "A"},
      {"", "", ""},
      {"x y", "=", "X Y"},
  };
  for (const Lookup& l : kLookups) {
    const QString value = syncora::app::ReadIniValue(path, l.section, l.key);
    FUZZ_CHECK(!value.contains(u'\n'));
    FUZZ_CHECK(value.size() <= static_cast<qsizetype>(size));
    FUZZ_CHECK(syncora::app::ReadIniValue(path, l.otherCase, QString(l.key).toLower()) == value);
  }
  return 0;
}
