// The cleaning of texts for the log. Invariants: cleaned lines are valid
// UTF-8 without line breaks, control or format characters; cleaning is
// idempotent; the one-line shortcuts agree with the general rule; a logger
// call fills its placeholders as replacing name after name does.
#include "common/utf8.h"
#include "fuzz_check.h"
#include "qlog/logger.h"

namespace {

class Drop final : public qlog::Handler {
 public:
  void Emit(qlog::LogItem& item) noexcept override { last = item.Mesg; }
  std::string last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text = fuzzing::Text(data, size);
  const qlog::Lines lines = qlog::CleanLines(text);
  FUZZ_CHECK(!lines.empty());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    FUZZ_CHECK(common::ValidUtf8(line) == line);
    for (const unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    FUZZ_CHECK(qlog::CleanLines(line) == qlog::Lines{line} || line.empty() || line.back() == ' ');
    if (i > 0) joined += '\n';
    joined += line;
  }
  // Cleaning the cleaned text again changes nothing (unless it ends in
  // what the trimming of the end removes).
  if (!joined.empty() && joined.back() != ' ' && joined.back() != '\n') FUZZ_CHECK(qlog::CleanLines(joined) == lines);

  std::string one;
  FUZZ_CHECK(qlog::CleanOneLine(text, one) == (lines.size() == 1));
  if (lines.size() == 1) FUZZ_CHECK(one == lines[0]);
  FUZZ_CHECK(qlog::IsClean(text) == (lines.size() == 1 && lines[0] == text));

  // The text as a template, its halves as the values of two pairs.
  static const auto drop = std::make_shared<Drop>();
  static const bool installed = (qlog::Setup(drop, nullptr), true);
  (void)installed;
  const std::string a = text.substr(0, size / 2), b = text.substr(size / 2);
  qlog::NewLogger()(text, "a", a, "b", b);
  qlog::Attrs attrs = qlog::Parse(qlog::Attrs{}, "a", a, "b", b);
  FUZZ_CHECK(drop->last == qlog::detail::FillByReplacing(text, attrs));
  return 0;
}
