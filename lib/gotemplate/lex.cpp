// The lexer: Go's text/template state machine, run to the end (or the first error) up front.
#include <cstdio>
#include <cstring>

#include "lib/gotemplate/internal.h"
#include "lib/strconv/strconv.h"

namespace tolvo::lib::gotemplate::detail {

namespace {

// Lies above 0x10FFFF, so it equals no code point, and IsLetterRune, IsDigitRune and IsSpace are
// all false for it. Loops that run while a class matches therefore stop at the end of input
// without a test of their own.
constexpr char32_t kEOF = static_cast<char32_t>(-1);
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
// A trim marker is two bytes on either side: '-' and a blank after the left delimiter, a blank and
// '-' before the right one.
constexpr int kTrimMarkerLen = 2;

bool IsSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

// Decides by ranges of code points instead of a full Unicode table: outside ASCII, a rune is a
// letter unless one of the tests below rejects it.
bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r > 0x10FFFF) return false;
  // Outside ASCII: letters of the common scripts; punctuation and symbol blocks are not.
  if (r >= 0xA0 && r <= 0xBF) return r == 0xAA || r == 0xB5 || r == 0xBA;
  // The multiplication and division signs, which sit among the accented Latin letters.
  if (r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;
  if (r >= 0x3000 && r <= 0x303F) return false;
  if (r >= 0xFE30 && r <= 0xFE4F) return false;
  // Fullwidth punctuation and digits; the fullwidth letters start right after, at U+FF21.
  if (r >= 0xFF00 && r <= 0xFF20) return false;
  // U+FFFD is what malformed UTF-8 conventionally decodes to, so it must not pass as part of a
  // name.
  return r != 0xFFFD;
}

bool IsDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

bool IsAlphaNumeric(char32_t r) { return r == '_' || IsLetterRune(r) || IsDigitRune(r); }

// The blank after '-' is required, since it tells {{- 3}}, which trims, from {{-3}}, which prints
// the number -3.
bool HasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && IsSpace(static_cast<unsigned char>(s[1]));
}
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpace(static_cast<unsigned char>(s[0])) && s[1] == '-';
}

constexpr std::string_view kSpaceChars = " \t\r\n";

// Number of blank bytes at the end of s. For "ab \n" the last other byte is at 1, so the result is
// 4 - 1 - 1 = 2; a wholly blank s gives its full size.
int RightTrimLength(std::string_view s) {
  size_t end = s.find_last_not_of(kSpaceChars);
  return static_cast<int>(end == std::string_view::npos ? s.size() : s.size() - end - 1);
}
int LeftTrimLength(std::string_view s) {
  size_t b = s.find_first_not_of(kSpaceChars);
  return static_cast<int>(b == std::string_view::npos ? s.size() : b);
}

int CountNewlines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Go's %#U.
std::string FormatU(char32_t r) {
  // '#' becomes "U+0023 '#'"; a rune that cannot be printed, such as U+0007, gets the number
  // alone.
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string s = buf;
  if (strconv::IsPrint(r)) {
    s += " '";
    strconv::AppendRune(s, r);
    s += "'";
  }
  return s;
}

ItemType KeywordType(std::string_view w) {
  static const std::pair<std::string_view, ItemType> kKeys[] = {
      {".", ItemType::kDot},
      {"block", ItemType::kBlock},
      {"break", ItemType::kBreak},
      {"continue", ItemType::kContinue},
      {"define", ItemType::kDefine},
      {"else", ItemType::kElse},
      {"end", ItemType::kEnd},
      {"if", ItemType::kIf},
      {"range", ItemType::kRange},
      {"nil", ItemType::kNil},
      {"template", ItemType::kTemplate},
      {"with", ItemType::kWith},
  };
  for (const auto& [k, t] : kKeys)
    if (k == w) return t;
  // kError sorts before kKeyword, so the caller's "k > kKeyword" test is false for an ordinary
  // word.
  return ItemType::kError;
}

// Splits the input into items. The bytes from start_ to pos_ are the item being built: Emit turns
// them into an item, Ignore drops them, and both then move start_ up to pos_. Each Lex method
// handles one state and its return value tells Run where to go next. An instance is good for one
// Run.
class Lexer {
 public:
  // Empty delimiters have to be replaced here: find and starts_with match an empty view at every
  // position, so LexText would see an action everywhere and never move on.
  Lexer(std::string_view input, std::string_view left, std::string_view right, bool break_ok,
        bool continue_ok)
      : input_(input),
        left_(left.empty() ? "{{" : left),
        right_(right.empty() ? "}}" : right),
        break_ok_(break_ok),
        continue_ok_(continue_ok) {}

  Lexed Run() {
    enum class State { kText, kLeftDelim, kComment, kRightDelim, kInsideAction, kDone };
    State st = State::kText;
    while (st != State::kDone) {
      switch (st) {
        case State::kText: st = LexText() ? State::kLeftDelim : State::kDone; break;
        case State::kLeftDelim: st = LexLeftDelim() ? State::kComment : State::kInsideAction; break;
        // A finished comment goes straight back to text, because LexComment consumes the right
        // delimiter itself.
        case State::kComment: st = LexComment() ? State::kText : State::kDone; break;
        case State::kRightDelim:
          LexRightDelim();
          st = State::kText;
          break;
        case State::kInsideAction: {
          int r = LexInsideAction();
          st = r == 0 ? State::kInsideAction : r == 1 ? State::kRightDelim : State::kDone;
          break;
        }
        case State::kDone: break;
      }
    }
    // out_ is a member, so it would be copied without the explicit move, and the error item has to
    // keep pointing at the string that goes with it.
    return std::move(out_);
  }

 private:
  // Reads one rune and advances. It also records what Backup needs to undo it: the width in bytes
  // and, for a newline, the line count.
  char32_t Next() {
    if (pos_ >= static_cast<int>(input_.size())) {
      // Nothing was consumed, so this tells Backup not to step back over the last real rune.
      at_eof_ = true;
      return kEOF;
    }
    size_t w = 1;
    char32_t r = static_cast<unsigned char>(input_[pos_]);
    if (r >= 0x80) r = strconv::DecodeRune(input_.substr(pos_), &w);
    pos_ += static_cast<int>(w);
    last_width_ = static_cast<int>(w);
    if (r == '\n') ++line_;
    return r;
  }
  char32_t Peek() {
    char32_t r = Next();
    Backup();
    return r;
  }
  // Undoes one Next. Just the last width is remembered, so a second call in a row is right only if
  // the rune before has that same width.
  void Backup() {
    if (!at_eof_ && pos_ > 0) {
      pos_ -= last_width_;
      // pos_ is now at the rune given back; if it is a newline, Next will count it again.
      if (input_[pos_] == '\n') --line_;
    }
  }
  // The item gets the line of its first byte. Newlines inside it must already be in line_, because
  // the next item's start line is taken from there.
  void Emit(ItemType t) {
    out_.items.push_back(Item{t, start_, input_.substr(start_, pos_ - start_), start_line_});
    start_ = pos_;
    start_line_ = line_;
  }
  // Counts the newlines itself, so it is meant for bytes skipped by moving pos_ directly. Bytes
  // read with Next are in line_ already and would be counted twice.
  void Ignore() {
    line_ += CountNewlines(input_.substr(start_, pos_ - start_));
    start_ = pos_;
    start_line_ = line_;
  }
  bool Accept(std::string_view valid) {
    char32_t r = Next();
    // The ASCII test must come before the cast to char, which cuts a rune to one byte: U+0130
    // would become 0x30 and match '0'.
    if (r != kEOF && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos)
      return true;
    Backup();
    return false;
  }
  void AcceptRun(std::string_view valid) {
    for (;;) {
      char32_t r = Next();
      if (r == kEOF || r >= 0x80 || valid.find(static_cast<char>(r)) == std::string_view::npos)
        break;
    }
    Backup();
  }
  // Emits an error item; the lexer stops.
  void Errorf(std::string msg) {
    // The string is stored first because the item's val is a view of it. The caller must then
    // return its stop value, so that the error stays the last item.
    out_.error = std::make_unique<std::string>(std::move(msg));
    out_.items.push_back(Item{ItemType::kError, start_, *out_.error, start_line_});
  }
  // Look-ahead may ask for a place past the end, for example pos_ + kTrimMarkerLen near the end of
  // input. substr would throw there, so the answer is an empty view, which matches no delimiter.
  std::string_view Rest(int p) const {
    return p <= static_cast<int>(input_.size()) ? input_.substr(p) : std::string_view();
  }

  // Returns true when a left delimiter was found (next: LexLeftDelim).
  bool LexText() {
    size_t x = input_.find(left_, pos_);
    if (x != std::string_view::npos) {
      int ldn = static_cast<int>(left_.size());
      pos_ = static_cast<int>(x);
      int trim = 0;
      if (HasLeftTrimMarker(Rest(pos_ + ldn)))
        trim = RightTrimLength(input_.substr(start_, pos_ - start_));
      // Ends the text before the blanks that "{{-" removes. For "ab  {{- .x}}" the delimiter is at
      // 4 and trim is 2, so the text item is "ab"; adding trim back below returns pos_ to 4.
      pos_ -= trim;
      if (pos_ > start_) {
        // find jumped over the text without Next, so its newlines are counted here, before Emit
        // takes the next start line from line_.
        line_ += CountNewlines(input_.substr(start_, pos_ - start_));
        Emit(ItemType::kText);
      }
      pos_ += trim;
      Ignore();
      return true;
    }
    pos_ = static_cast<int>(input_.size());
    if (pos_ > start_) {
      line_ += CountNewlines(input_.substr(start_, pos_ - start_));
      Emit(ItemType::kText);
    }
    // Written even for empty input, so that a successful run ends with this item.
    Emit(ItemType::kEOF);
    return false;
  }

  // First tells whether a right delimiter starts at pos_, second whether it has a trim marker, as
  // in " -}}". Nothing is consumed.
  std::pair<bool, bool> AtRightDelim() {
    if (HasRightTrimMarker(Rest(pos_)) && Rest(pos_ + kTrimMarkerLen).starts_with(right_))
      return {true, true};
    if (Rest(pos_).starts_with(right_)) return {true, false};
    return {false, false};
  }

  // Returns true for a comment.
  bool LexLeftDelim() {
    pos_ += static_cast<int>(left_.size());
    bool trim = HasLeftTrimMarker(Rest(pos_));
    int after = trim ? kTrimMarkerLen : 0;
    if (Rest(pos_ + after).starts_with(kLeftComment)) {
      pos_ += after;
      Ignore();
      return true;
    }
    // Emitted before the trim marker is skipped, so that the item's text is the bare delimiter.
    Emit(ItemType::kLeftDelim);
    pos_ += after;
    Ignore();
    paren_depth_ = 0;
    return false;
  }

  // Returns true to go on with text.
  bool LexComment() {
    pos_ += static_cast<int>(kLeftComment.size());
    size_t i = input_.find(kRightComment, pos_);
    if (i == std::string_view::npos) {
      Errorf("unclosed comment");
      return false;
    }
    pos_ = static_cast<int>(i + kRightComment.size());
    auto [delim, trim] = AtRightDelim();
    if (!delim) {
      Errorf("comment ends before closing delimiter");
      return false;
    }
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += static_cast<int>(right_.size());
    if (trim) pos_ += LeftTrimLength(Rest(pos_));
    Ignore();
    return true;
  }

  void LexRightDelim() {
    bool trim = HasRightTrimMarker(Rest(pos_));
    if (trim) {
      pos_ += kTrimMarkerLen;
      Ignore();
    }
    pos_ += static_cast<int>(right_.size());
    Emit(ItemType::kRightDelim);
    if (trim) {
      // Blanks after "-}}" are dropped here, before LexText starts, so the next text item begins
      // at the first other byte.
      pos_ += LeftTrimLength(Rest(pos_));
      Ignore();
    }
  }

  // 0: stay inside the action, 1: right delimiter, 2: stop (error).
  int LexInsideAction() {
    for (;;) {
      // Tested before a rune is read, so that a delimiter beginning with a character that also has
      // a meaning in an action, such as '|' or ')', is not split into items.
      auto [delim, trim_unused] = AtRightDelim();
      (void)trim_unused;
      if (delim) {
        if (paren_depth_ == 0) return 1;
        Errorf("unclosed left paren");
        return 2;
      }
      char32_t r = Next();
      if (r == kEOF) {
        Errorf("unclosed action");
        return 2;
      }
      if (IsSpace(r)) {
        Backup();
        int s = LexSpace();
        if (s != 0) return s;
        continue;
      }
      bool ok = true;
      // Inside this switch, continue starts on the next item of the loop, while break leads to the
      // tests below it.
      switch (r) {
        case '=': Emit(ItemType::kAssign); continue;
        case ':':
          if (Next() != '=') {
            Errorf("expected :=");
            return 2;
          }
          Emit(ItemType::kDeclare);
          continue;
        case '|': Emit(ItemType::kPipe); continue;
        case '"': ok = LexQuote(); break;
        case '`': ok = LexRawQuote(); break;
        case '$': ok = LexVariable(); break;
        case '\'': ok = LexChar(); break;
        case '(':
          Emit(ItemType::kLeftParen);
          ++paren_depth_;
          continue;
        case ')':
          Emit(ItemType::kRightParen);
          --paren_depth_;
          if (paren_depth_ < 0) {
            Errorf("unexpected right paren " + FormatU(r));
            return 2;
          }
          continue;
        default: break;
      }
      // The four scanners that can fail meet here; each has already emitted its item or its error.
      if (r == '"' || r == '`' || r == '$' || r == '\'') {
        if (!ok) return 2;
        continue;
      }
      // A dot before a digit starts a number, as in .5; before anything else it is a field or the
      // lone dot.
      if (r == '.') {
        if (pos_ < static_cast<int>(input_.size())) {
          char c = input_[pos_];
          if (c < '0' || c > '9') {
            if (!LexFieldOrVariable(ItemType::kField)) return 2;
            continue;
          }
        }
      }
      // The rune is given back so that ScanNumber sees the sign or the leading 0 of 0x10. This
      // test comes before the one for names, so a name cannot start with a digit.
      if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
        Backup();
        if (!LexNumber()) return 2;
        continue;
      }
      if (IsAlphaNumeric(r)) {
        Backup();
        if (!LexIdentifier()) return 2;
        continue;
      }
      // Other printable ASCII is passed on for the parser to judge. Control characters and symbols
      // outside ASCII are errors.
      if (r <= 0x7F && r >= 0x20 && r != 0x7F) {
        Emit(ItemType::kChar);
        continue;
      }
      Errorf("unrecognized character in action: " + FormatU(r));
      return 2;
    }
  }

  // 0: go on inside the action, 1: right delimiter.
  int LexSpace() {
    int num = 0;
    for (;;) {
      char32_t r = Peek();
      if (!IsSpace(r)) break;
      Next();
      ++num;
    }
    // The last blank may belong to " -}}". In ".x  -}}" it is given back, the first blank becomes
    // the space item, and the next pass finds the trimmed delimiter. With a single blank no space
    // would be left to emit, so the delimiter is reported directly.
    if (HasRightTrimMarker(Rest(pos_ - 1)) && Rest(pos_ - 1 + kTrimMarkerLen).starts_with(right_)) {
      // A second step back after the one in Peek. It is correct because the rune peeked at was
      // '-', which is one byte wide like the blank.
      Backup();
      if (num == 1) return 1;
    }
    Emit(ItemType::kSpace);
    return 0;
  }

  // Tells whether a name may end at pos_, without consuming anything. The dot is in the list so
  // that "$x.y" splits into the variable $x and the field .y; a quote is not, so a"b" is a bad
  // character.
  bool AtTerminator() {
    char32_t r = Peek();
    if (IsSpace(r)) return true;
    switch (r) {
      case kEOF:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(': return true;
      default: break;
    }
    return Rest(pos_).starts_with(right_);
  }

  bool LexIdentifier() {
    for (;;) {
      char32_t r = Next();
      if (IsAlphaNumeric(r)) continue;
      Backup();
      std::string_view word = input_.substr(start_, pos_ - start_);
      if (!AtTerminator()) {
        Errorf("bad character " + FormatU(r));
        return false;
      }
      ItemType k = KeywordType(word);
      if (k > ItemType::kKeyword) {
        // Where the word is not accepted as a keyword it stays a plain identifier and can still
        // name a function.
        if ((k == ItemType::kBreak && !break_ok_) || (k == ItemType::kContinue && !continue_ok_))
          Emit(ItemType::kIdentifier);
        else
          Emit(k);
      } else if (word[0] == '.') {
        Emit(ItemType::kField);
      } else if (word == "true" || word == "false") {
        Emit(ItemType::kBool);
      } else {
        Emit(ItemType::kIdentifier);
      }
      return true;
    }
  }

  // The '$' is already consumed. A '$' with no name after it is a variable too.
  bool LexVariable() {
    if (AtTerminator()) {
      Emit(ItemType::kVariable);
      return true;
    }
    return LexFieldOrVariable(ItemType::kVariable);
  }

  // Takes one name after the '.' or '$' that the caller consumed, so ".a.b" comes out as two field
  // items, ".a" and ".b".
  bool LexFieldOrVariable(ItemType t) {
    if (AtTerminator()) {
      Emit(t == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
      return true;
    }
    char32_t r;
    for (;;) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) {
      Errorf("bad character " + FormatU(r));
      return false;
    }
    Emit(t);
    return true;
  }

  bool LexChar() {
    for (;;) {
      char32_t r = Next();
      // The rune after a backslash is consumed with it, so that the quote in '\'' does not end the
      // constant. Whether the escape is valid, or the constant is one character long, is not
      // checked here.
      if (r == '\\') {
        char32_t n = Next();
        if (n != kEOF && n != '\n') continue;
        Errorf("unterminated character constant");
        return false;
      }
      if (r == kEOF || r == '\n') {
        Errorf("unterminated character constant");
        return false;
      }
      if (r == '\'') break;
    }
    Emit(ItemType::kCharConstant);
    return true;
  }

  bool LexNumber() {
    if (!ScanNumber()) {
      Errorf("bad number syntax: " + strconv::Quote(input_.substr(start_, pos_ - start_)));
      return false;
    }
    char32_t sign = Peek();
    if (sign == '+' || sign == '-') {
      // A sign right after a number is accepted only for a complex constant: 1+2i is one item,
      // while 1+2 is a syntax error, as there is no arithmetic.
      if (!ScanNumber() || input_[pos_ - 1] != 'i') {
        Errorf("bad number syntax: " + strconv::Quote(input_.substr(start_, pos_ - start_)));
        return false;
      }
      Emit(ItemType::kComplex);
    } else {
      Emit(ItemType::kNumber);
    }
    return true;
  }

  // Checks the shape and not the value: 1__0 gets through. Returns false when a letter, digit or
  // underscore follows directly.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX"))
        digits = "0123456789abcdefABCDEF_";
      else if (Accept("oO"))
        digits = "01234567_";
      else if (Accept("bB"))
        digits = "01_";
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The length of digits stands for the base: 11 characters is decimal, 23 is hexadecimal.
    // Hexadecimal takes p for its exponent since e is a digit there. A change to either digit
    // string has to change these numbers too.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (IsAlphaNumeric(Peek())) {
      // Consumed so that the error text shows it: 3k is reported as "3k" and not as "3".
      Next();
      return false;
    }
    return true;
  }

  bool LexQuote() {
    for (;;) {
      char32_t r = Next();
      if (r == '\\') {
        char32_t n = Next();
        if (n != kEOF && n != '\n') continue;
        Errorf("unterminated quoted string");
        return false;
      }
      if (r == kEOF || r == '\n') {
        Errorf("unterminated quoted string");
        return false;
      }
      if (r == '"') break;
    }
    // The item keeps its quotes and escapes.
    Emit(ItemType::kString);
    return true;
  }

  // Backslashes mean nothing here and newlines are allowed; Next counts them, so later items keep
  // the right line.
  bool LexRawQuote() {
    for (;;) {
      char32_t r = Next();
      if (r == kEOF) {
        Errorf("unterminated raw quoted string");
        return false;
      }
      if (r == '`') break;
    }
    Emit(ItemType::kRawString);
    return true;
  }

  // A view, and the items are views into it, so the caller's text must outlive them.
  std::string_view input_;
  std::string_view left_, right_;
  bool break_ok_, continue_ok_;
  // Byte offsets: pos_ is the next byte to read, start_ the first byte of the current item,
  // last_width_ the size of the rune Next read last.
  int pos_ = 0, start_ = 0, last_width_ = 1;
  bool at_eof_ = false;
  int paren_depth_ = 0;
  // line_ is the line at pos_, start_line_ the line at start_.
  int line_ = 1, start_line_ = 1;
  Lexed out_;
};

}  // namespace

Lexed Lex(std::string_view input, std::string_view left, std::string_view right, bool break_ok,
          bool continue_ok) {
  return Lexer(input, left, right, break_ok, continue_ok).Run();
}

std::string ItemString(const Item& item) {
  if (item.type == ItemType::kEOF) return "EOF";
  if (item.type == ItemType::kError) return std::string(item.val);
  if (item.type > ItemType::kKeyword) return "<" + std::string(item.val) + ">";
  // Go's %.10q: the first ten runes, quoted, then "...".
  size_t runes = 0, i = 0;
  while (i < item.val.size() && runes < 10) {
    size_t w = 1;
    strconv::DecodeRune(item.val.substr(i), &w);
    i += w;
    ++runes;
  }
  // The length is tested in bytes and the cut is made in runes, so six two-byte runes (12 bytes)
  // are shown whole and still get the dots. "hello world", 11 bytes, becomes "hello worl"...
  if (item.val.size() > 10) return strconv::Quote(item.val.substr(0, i)) + "...";
  return strconv::Quote(item.val);
}

}  // namespace tolvo::lib::gotemplate::detail
