// Fuzzes the four log parsers: the first byte picks CEF, LEEF, CLF, combined CLF or ELF, the rest
// is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/processor/transformprocessor/internal/logparsingfuncs/cef_leef.h"
#include "collection/processor/transformprocessor/internal/logparsingfuncs/clf_elf.h"
#include "core/base/fatal.h"
#include "core/log/logger.h"
#include "core/pdata/pcommon/map.h"

namespace lp = kes::transformprocessor::logparsingfuncs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const kes::log::Logger nop = kes::log::NewNop();
  switch (data[0] % 5) {
    case 0: {
      auto r = lp::ParseCEFText(text);
      // Seven header keys and the extension map, always.
      if (r.ok() && r->AsPMap().Len() != 8) kes::Fatal("CEF result without its eight keys");
      break;
    }
    case 1: {
      auto r = lp::ParseLEEFText(text);
      if (r.ok() && r->AsPMap().Len() != 6) kes::Fatal("LEEF result without its six keys");
      break;
    }
    case 2:
    case 3: {
      auto r = lp::ParseCLFText(text, data[0] % 5 == 2 ? lp::CLFFormat::kCommon : lp::CLFFormat::kCombined);
      if (r.ok() && !r->AsPMap().Get("clf.status").second) kes::Fatal("CLF result without a status");
      break;
    }
    default: {
      auto r = lp::ParseELFText(text, nop);
      if (r.ok() && !r->AsPMap().Get("elf.fields").second) kes::Fatal("ELF result without its fields");
      break;
    }
  }
  return 0;
}
