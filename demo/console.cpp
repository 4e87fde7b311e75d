/*
 * Formats the demo's output and tracks whether a progress line is still open. progress() opens or
 * redraws that line and endProgress() closes it with a final text; the other printing methods
 * first call finishProgressLine(), directly or through indented(), so their text starts on a line
 * of its own. Colour goes through paint(), which returns text unchanged when colour is off.
 */
#include "demo/console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace zerith::demo {

namespace {

constexpr char kBold[] = "1";
constexpr char kDim[] = "2";
constexpr char kRed[] = "1;31";
constexpr char kGreen[] = "32";
constexpr char kYellow[] = "33";
constexpr char kCyan[] = "36";

constexpr char kIndent[] = "   ";
constexpr int kCommandIndent = 7;  // continuation lines of "   $ curl ..."
constexpr int kBarWidth = 30;
constexpr long kSecondsPerDot = 5;

// An unset TERM still allows colour, while "dumb" rules it out; NO_COLOR counts even when set to
// an empty value.
bool wantsColour(bool terminal) {
  const char* term = std::getenv("TERM");
  return terminal && std::getenv("NO_COLOR") == nullptr && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

}  // namespace

// terminal_ is declared before colour_ and so initialised first, which wantsColour(terminal_)
// depends on.
Console::Console() : terminal_(isatty(STDOUT_FILENO) == 1), colour_(wantsColour(terminal_)) {}

std::string Console::paint(const char* code, const std::string& text) const {
  if (!colour_ || code == nullptr) return text;
  return std::string("\033[") + code + "m" + text + "\033[0m";
}

void Console::finishProgressLine() {
  if (!progressShown_) return;
  std::cout << '\n';
  progressShown_ = false;
  dotsShown_ = 0;
}

void Console::indented(const std::string& text, const char* code) {
  finishProgressLine();
  std::size_t start = 0;
  // With <= an empty text still prints one line; "a\nb" is cut at 0 to 1 and 2 to 3, and the loop
  // stops at start 4.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::cout << kIndent << paint(code, text.substr(start, end - start)) << '\n';
    start = end + 1;
  }
  std::cout << std::flush;
}

void Console::title(const std::string& text) {
  finishProgressLine();
  std::cout << paint(kBold, text) << std::endl;
}

void Console::heading(const std::string& text) {
  finishProgressLine();
  std::cout << '\n' << paint(kBold, text) << std::endl;
}

void Console::step(int number, const std::string& text) {
  finishProgressLine();
  std::cout << '\n' << paint(kBold, std::to_string(number) + ". " + text) << std::endl;
}

void Console::say(const std::string& text) { indented(text, nullptr); }

void Console::command(const ShellCommand& command) {
  finishProgressLine();
  std::cout << kIndent << paint(kCyan, "$ " + command.shown(kCommandIndent)) << std::endl;
}

void Console::output(const std::string& text) {
  // Trailing newlines go because indented() would print an empty indented line for each.
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  indented(trimmed, nullptr);
}

void Console::pass(const std::string& text) {
  finishProgressLine();
  std::cout << kIndent << paint(kGreen, "ok") << "  " << text << std::endl;
}

void Console::fail(const std::string& text) {
  finishProgressLine();
  std::cout << kIndent << paint(kRed, "FAILED") << "  " << text << std::endl;
}

void Console::dim(const std::string& text) { indented(text, kDim); }

void Console::progress(std::chrono::seconds elapsed, std::chrono::seconds expected) {
  const long done = elapsed.count();
  const long total = std::max<long>(expected.count(), 1);
  if (!terminal_) {
    if (!progressShown_) std::cout << kIndent << "waiting ";
    // The dots catch up with the elapsed time: at 0 s there is one, and at 12 s 12 / 5 = 2 makes
    // it three, however many calls came between.
    for (; dotsShown_ <= done / kSecondsPerDot; ++dotsShown_) std::cout << '.';
    progressShown_ = true;
    std::cout << std::flush;
    return;
  }
  // 20 of 60 s fills 20 * 30 / 60 = 10 places; capping done at total keeps the number of dashes
  // below from going negative.
  const int filled = static_cast<int>(std::min<long>(done, total) * kBarWidth / total);
  std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(kBarWidth - filled), '-');
  const std::string left =
      done < total ? "next refresh in ~" + std::to_string(total - done) + " s" : "the refresh is due any moment";
  // \r goes back to the start of the line and \033[K erases what a longer earlier text left
  // behind.
  std::cout << '\r' << kIndent << "[" << paint(kYellow, bar) << "] " << done << " s  " << left << "\033[K"
            << std::flush;
  progressShown_ = true;
}

void Console::endProgress(const std::string& text) {
  if (terminal_) {
    std::cout << '\r' << kIndent << text << "\033[K" << std::endl;
  } else {
    std::cout << (progressShown_ ? " " : kIndent) << text << std::endl;
  }
  progressShown_ = false;
  dotsShown_ = 0;
}

}  // namespace zerith::demo
