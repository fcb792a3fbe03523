#include "collection/pkg/ktl/grammar.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/base/text.h"

namespace kes::ktl::grammar {

std::string_view CompareOpString(CompareOp op) {
  switch (op) {
    case CompareOp::kEq: return "eq";
    case CompareOp::kNe: return "ne";
    case CompareOp::kLt: return "lt";
    case CompareOp::kLte: return "lte";
    case CompareOp::kGte: return "gte";
    case CompareOp::kGt: return "gt";
  }
  return "UNKNOWN OP!";
}

std::string_view MathOpString(MathOp op) {
  switch (op) {
    case MathOp::kAdd: return "+";
    case MathOp::kSub: return "-";
    case MathOp::kMult: return "*";
    case MathOp::kDiv: return "/";
  }
  return "UNKNOWN OP!";
}

bool LocalScopeStack::InScope(std::string_view name) const {
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    for (const auto& n : *it) {
      if (n == name) return true;
    }
  }
  return false;
}

std::string_view LeadingName(const PathNode& p) {
  if (!p.context.empty()) return p.context;
  if (p.fields.empty()) return {};
  return p.fields[0].name;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok : uint8_t {
  kBytes,
  kFloat,
  kInt,
  kString,
  kNil,
  kNot,
  kOr,
  kAnd,
  kOpComparison,
  kLambdaArrow,
  kOpAddSub,
  kOpMultDiv,
  kBoolean,
  kEqual,
  kLParen,
  kRParen,
  kLBrace,
  kRBrace,
  kColon,
  kPunct,
  kUppercase,
  kLowercase,
  kUnderscore,
  kEOF,
};

struct Token {
  Tok type;
  std::string_view raw;  // the text as written
  std::string value;     // unescaped for strings, else the raw text
  Position pos;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string FormatPos(const Position& p) { return fmt::format("{}:{}: ", p.line, p.column); }


// Length of a valid UTF-8 sequence at s[i], 0 when invalid.
size_t ValidRuneLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  return text::ValidUTF8(s.substr(i, n)) ? n : 0;
}

// Decodes a double-quoted literal with the usual escapes; false on a bad escape.
bool Unquote(std::string_view raw, std::string* out) {
  std::string_view s = raw.substr(1, raw.size() - 2);
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '\\') {
      const size_t n = ValidRuneLen(s, i);
      if (n == 0) {
        text::AppendRune(*out, 0xFFFD);
        ++i;
      } else {
        out->append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t digits = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        if (i + digits > s.size()) return false;
        uint32_t r = 0;
        for (size_t k = 0; k < digits; ++k) {
          if (!IsHex(s[i + k])) return false;
          r = r * 16 + static_cast<uint32_t>(HexVal(s[i + k]));
        }
        i += digits;
        if (e != 'x' && (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) return false;
        text::AppendRune(*out, static_cast<uint32_t>(r));
        break;
      }
      default: {
        if (e < '0' || e > '7') return false;
        if (i + 2 > s.size()) return false;
        uint32_t r = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return false;
          r = r * 8 + static_cast<uint32_t>(d - '0');
        }
        if (r > 255) return false;
        i += 2;
        text::AppendRune(*out, static_cast<uint32_t>(r));
      }
    }
  }
  return true;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  Error Run(std::vector<Token>* out) {
    int depth = 0;
    while (i_ < s_.size()) {
      const Position start = pos_;
      Tok type;
      const size_t n = Match(&type);
      if (n == 0) {
        std::string rest;
        size_t k = i_;
        int runes = 0;
        while (k < s_.size() && runes < 16) {
          const size_t r = std::max<size_t>(ValidRuneLen(s_, k), 1);
          k += r;
          ++runes;
        }
        rest = std::string(s_.substr(i_, k - i_));
        if (k < s_.size()) rest += "...";
        return NewError(FormatPos(start) + "lexer: invalid input text " + text::Quote(rest));
      }
      const std::string_view raw = s_.substr(i_, n);
      Advance(n);
      if (type == Tok::kEOF) continue;  // white space
      Token t{type, raw, std::string(raw), start};
      if (type == Tok::kString && !Unquote(raw, &t.value)) {
        return NewError(FormatPos(start) + "invalid quoted string " + text::Quote(raw) + ": invalid syntax");
      }
      if (type == Tok::kLParen || type == Tok::kLBrace || (type == Tok::kPunct && raw == "[")) {
        if (++depth > kMaxNesting) {
          return NewError(FormatPos(start) + fmt::format("nesting deeper than the limit of {} levels", kMaxNesting));
        }
      } else if (type == Tok::kRParen || type == Tok::kRBrace || (type == Tok::kPunct && raw == "]")) {
        if (depth > 0) --depth;
      }
      out->push_back(std::move(t));
    }
    out->push_back(Token{Tok::kEOF, std::string_view(), "<EOF>", pos_});
    return Error();
  }

 private:
  char At(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  bool Boundary(size_t k) const {
    const bool before = k > 0 && IsWord(s_[k - 1]);
    const bool after = k < s_.size() && IsWord(s_[k]);
    return before != after;
  }
  // \b(word)\b at the current position.
  bool Word(std::string_view w) const {
    return s_.substr(i_, w.size()) == w && Boundary(i_) && Boundary(i_ + w.size());
  }
  size_t Digits(size_t k) const {
    size_t n = 0;
    while (IsDigit(At(k + n))) ++n;
    return n;
  }
  // Length of the first rule that matches at i_, its type in *type (kEOF for white space).
  size_t Match(Tok* type) const {
    const size_t i = i_;
    const char c = s_[i];
    // Bytes
    if (c == '0' && At(i + 1) == 'x' && IsHex(At(i + 2))) {
      size_t n = 2;
      while (IsHex(At(i + n))) ++n;
      *type = Tok::kBytes;
      return n;
    }
    // Float: \d+\.\d* | \d*\.\d+, then an optional exponent.
    {
      size_t n = 0;
      const size_t d1 = Digits(i);
      if (d1 > 0 && At(i + d1) == '.') {
        n = d1 + 1 + Digits(i + d1 + 1);
      } else if (At(i + d1) == '.' && Digits(i + d1 + 1) > 0) {
        n = d1 + 1 + Digits(i + d1 + 1);
      }
      if (n > 0) {
        if (At(i + n) == 'e' || At(i + n) == 'E') {
          size_t m = n + 1;
          if (At(i + m) == '+' || At(i + m) == '-') ++m;
          const size_t d = Digits(i + m);
          if (d > 0) n = m + d;
        }
        *type = Tok::kFloat;
        return n;
      }
      if (d1 > 0) {
        *type = Tok::kInt;
        return d1;
      }
    }
    // String
    if (c == '"') {
      size_t k = i + 1;
      while (k < s_.size()) {
        if (s_[k] == '\\') {
          if (k + 1 >= s_.size()) break;
          // The escaped character may be a multi-byte one: it stands as a whole.
          k += 1 + std::max<size_t>(ValidRuneLen(s_, k + 1), 1);
          continue;
        }
        if (s_[k] == '"') {
          *type = Tok::kString;
          return k + 1 - i;
        }
        ++k;
      }
    }
    static constexpr std::pair<std::string_view, Tok> kWords[] = {
        {"nil", Tok::kNil}, {"not", Tok::kNot}, {"or", Tok::kOr}, {"and", Tok::kAnd}};
    for (const auto& [w, t] : kWords) {
      if (Word(w)) {
        *type = t;
        return w.size();
      }
    }
    const char c1 = At(i + 1);
    if ((c == '=' || c == '!' || c == '>' || c == '<') && c1 == '=') {
      *type = Tok::kOpComparison;
      return 2;
    }
    if (c == '>' || c == '<') {
      *type = Tok::kOpComparison;
      return 1;
    }
    if (c == '=' && c1 == '>') {
      *type = Tok::kLambdaArrow;
      return 2;
    }
    if (c == '+' || c == '-') {
      *type = Tok::kOpAddSub;
      return 1;
    }
    if (c == '/' || c == '*') {
      *type = Tok::kOpMultDiv;
      return 1;
    }
    if (Word("true") || Word("false")) {
      *type = Tok::kBoolean;
      return c == 't' ? 4 : 5;
    }
    switch (c) {
      case '=': *type = Tok::kEqual; return 1;
      case '(': *type = Tok::kLParen; return 1;
      case ')': *type = Tok::kRParen; return 1;
      case '{': *type = Tok::kLBrace; return 1;
      case '}': *type = Tok::kRBrace; return 1;
      case ':': *type = Tok::kColon; return 1;
      case ',':
      case '.':
      case '[':
      case ']': *type = Tok::kPunct; return 1;
      default: break;
    }
    if (c >= 'A' && c <= 'Z') {
      size_t n = 1;
      while ((At(i + n) >= 'A' && At(i + n) <= 'Z') || IsDigit(At(i + n)) || At(i + n) == '_') ++n;
      *type = Tok::kUppercase;
      return n;
    }
    if (c >= 'a' && c <= 'z') {
      size_t n = 1;
      while ((At(i + n) >= 'a' && At(i + n) <= 'z') || IsDigit(At(i + n)) || At(i + n) == '_') ++n;
      *type = Tok::kLowercase;
      return n;
    }
    if (IsSpace(c)) {
      size_t n = 1;
      while (IsSpace(At(i + n))) ++n;
      *type = Tok::kEOF;
      return n;
    }
    if (Word("_")) {
      *type = Tok::kUnderscore;
      return 1;
    }
    return 0;
  }
  void Advance(size_t n) {
    for (size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c == '\n') {
        ++pos_.line;
        pos_.column = 1;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++pos_.column;
      }
    }
    i_ += n;
    pos_.offset = static_cast<int>(i_);
  }

  std::string_view s_;
  size_t i_ = 0;
  Position pos_;
};

// ---------------------------------------------------------------------------------------------
// Parser: ordered choice with backtracking; every rule is memoised per start token, so each rule
// runs at most once per token and parsing stays linear in the number of tokens.

template <class T>
using Ptr = std::shared_ptr<const T>;

enum Rule : uint32_t {
  kRuleValue,
  kRuleLiteral,
  kRuleMath,
  kRuleAddSub,
  kRuleMathValue,
  kRuleBoolExpr,
  kRuleTerm,
  kRuleBoolValue,
  kRuleComparison,
  kRuleEditor,
  kRuleConverter,
  kRulePath,
  kRuleKey,
  kRuleLambda,
  kRuleCount,
};

class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)), n_(t_.size() - 1) {}

  size_t n() const { return n_; }

  Error Failure(size_t pos_after_root, bool root_ok) const {
    size_t at = far_;
    std::string msg = far_msg_;
    if (root_ok && (!has_far_ || far_ <= pos_after_root)) {
      at = pos_after_root;
      msg = Unexpected(at, "");
    } else if (!has_far_) {
      at = pos_after_root;
      msg = Unexpected(at, "");
    }
    return NewError(FormatPos(t_[at].pos) + msg);
  }

  Ptr<ParsedStatement> Statement(size_t& pos) {
    size_t p = pos;
    auto s = std::make_shared<ParsedStatement>();
    if (auto e = Call(p, true)) {
      s->editor = e;
    } else if (auto c = Call(p, false)) {
      s->converter = c;
    } else {
      return nullptr;
    }
    if (IsText(p, "where")) {
      size_t q = p + 1;
      if (auto w = BoolExpr(q)) {
        s->where_clause = w;
        p = q;
      }
    } else {
      Fail(p, "\"where\"");
    }
    pos = p;
    return s;
  }

  Ptr<BooleanExpression> BoolExpr(size_t& pos) {
    return Memo<BooleanExpression>(kRuleBoolExpr, pos, [&](size_t& p) -> Ptr<BooleanExpression> {
      auto e = std::make_shared<BooleanExpression>();
      e->left = Term(p);
      if (!e->left) return nullptr;
      while (true) {
        if (!Is(p, Tok::kOr)) {
          Fail(p, "\"or\"");
          break;
        }
        size_t q = p + 1;
        auto t = Term(q);
        if (!t) break;
        e->right.push_back(t);
        p = q;
      }
      return e;
    });
  }

  Ptr<ValueNode> Value(size_t& pos) {
    return Memo<ValueNode>(kRuleValue, pos, [&](size_t& p) -> Ptr<ValueNode> {
      auto v = std::make_shared<ValueNode>();
      if (Is(p, Tok::kNil)) {
        v->is_nil = true;
        ++p;
        return v;
      }
      {
        size_t q = p;
        if (auto lit = Literal(q)) {
          if (!Is(q, Tok::kOpAddSub) && !Is(q, Tok::kOpMultDiv)) {
            v->literal = lit;
            p = q;
            return v;
          }
        }
      }
      {
        size_t q = p;
        if (auto l = Lambda(q)) {
          v->lambda = l;
          p = q;
          return v;
        }
      }
      {
        size_t q = p;
        if (auto m = Math(q)) {
          v->math_expression = m;
          p = q;
          return v;
        }
      }
      switch (t_[p].type) {
        case Tok::kBytes: {
          std::string b;
          if (!DecodeBytes(t_[p].value, &b)) {
            FailSticky(p, "invalid byte literal " + text::Quote(t_[p].value) + ": odd number of hexadecimal digits");
            return nullptr;
          }
          v->bytes = std::move(b);
          ++p;
          return v;
        }
        case Tok::kString:
          v->string_value = t_[p].value;
          ++p;
          return v;
        case Tok::kBoolean:
          v->bool_value = t_[p].value == "true";
          ++p;
          return v;
        case Tok::kUppercase:
          if (!Is(p + 1, Tok::kLowercase)) {
            v->enum_symbol = t_[p].value;
            ++p;
            return v;
          }
          break;
        default: break;
      }
      if (IsText(p, "{")) {
        size_t q = p + 1;
        auto items = std::make_shared<std::vector<MapItem>>();
        while (Is(q, Tok::kString) && IsText(q + 1, ":")) {
          size_t r = q + 2;
          auto iv = Value(r);
          if (!iv) break;
          items->push_back(MapItem{t_[q].value, iv});
          q = r;
          if (IsText(q, ",")) ++q;
        }
        if (!Expect(q, "}")) return nullptr;
        v->map = items;
        p = q;
        return v;
      }
      if (IsText(p, "[")) {
        size_t q = p + 1;
        auto items = std::make_shared<std::vector<ValuePtr>>();
        while (true) {
          size_t r = q;
          auto e = Value(r);
          if (!e) break;
          items->push_back(e);
          q = r;
        }
        while (IsText(q, ",")) {
          size_t r = q + 1;
          auto e = Value(r);
          if (!e) break;
          items->push_back(e);
          q = r;
        }
        if (!Expect(q, "]")) return nullptr;
        v->list = items;
        p = q;
        return v;
      }
      Fail(p, "");
      return nullptr;
    });
  }

 private:
  bool Is(size_t p, Tok k) const { return t_[p].type == k; }
  bool IsText(size_t p, std::string_view s) const { return t_[p].type != Tok::kEOF && t_[p].raw == s; }

  std::string Unexpected(size_t at, std::string_view expected) const {
    std::string m = "unexpected token " + text::Quote(t_[at].value);
    if (!expected.empty()) m += " (expected " + std::string(expected) + ")";
    return m;
  }
  void Fail(size_t at, std::string_view expected) {
    if (!has_far_ || at > far_) {
      has_far_ = true;
      far_ = at;
      far_msg_ = Unexpected(at, expected);
      sticky_ = false;
    }
  }
  // A literal that matched but cannot be converted: its message wins at its token.
  void FailSticky(size_t at, std::string msg) {
    if (!has_far_ || at > far_ || (at == far_ && !sticky_)) {
      has_far_ = true;
      far_ = at;
      far_msg_ = std::move(msg);
      sticky_ = true;
    }
  }
  bool Expect(size_t& p, std::string_view s) {
    if (IsText(p, s)) {
      ++p;
      return true;
    }
    Fail(p, text::Quote(s));
    return false;
  }

  template <class T, class F>
  Ptr<T> Memo(Rule r, size_t& pos, F f) {
    const uint64_t key = static_cast<uint64_t>(pos) * kRuleCount + r;
    auto it = memo_.find(key);
    if (it != memo_.end()) {
      if (!it->second.node) return nullptr;
      pos = it->second.end;
      return std::static_pointer_cast<const T>(it->second.node);
    }
    size_t p = pos;
    Ptr<T> node = f(p);
    memo_[key] = MemoEntry{node, p};
    if (node) pos = p;
    return node;
  }

  std::optional<std::string> Name(size_t& p, Tok first) {
    if (!Is(p, first)) {
      Fail(p, first == Tok::kLowercase ? "<lowercase>" : "<uppercase>");
      return std::nullopt;
    }
    std::string s = t_[p].value;
    ++p;
    while (Is(p, Tok::kUppercase) || Is(p, Tok::kLowercase)) s += t_[p++].value;
    return s;
  }

  bool Argument(size_t& pos, grammar::Argument* out) {
    size_t p = pos;
    {
      size_t r = p;
      if (Is(r, Tok::kLowercase)) {
        auto nm = Name(r, Tok::kLowercase);
        if (Is(r, Tok::kEqual)) {
          out->name = *nm;
          p = r + 1;
        }
      }
    }
    if (auto v = Value(p)) {
      out->value = v;
    } else if (auto fn = Name(p, Tok::kUppercase)) {
      out->function_name = std::move(fn);
    } else {
      return false;
    }
    pos = p;
    return true;
  }

  Ptr<grammar::Call> Call(size_t& pos, bool editor) {
    return Memo<grammar::Call>(editor ? kRuleEditor : kRuleConverter, pos, [&](size_t& p) -> Ptr<grammar::Call> {
      auto c = std::make_shared<grammar::Call>();
      auto name = Name(p, editor ? Tok::kLowercase : Tok::kUppercase);
      if (!name) return nullptr;
      c->function = std::move(*name);
      if (!Expect(p, "(")) return nullptr;
      grammar::Argument a;
      size_t q = p;
      if (Argument(q, &a)) {
        c->arguments.push_back(std::move(a));
        while (true) {
          size_t r = q;
          grammar::Argument b;
          if (!Expect(r, ",") || !Argument(r, &b)) break;
          c->arguments.push_back(std::move(b));
          q = r;
        }
        p = q;
      }
      if (!Expect(p, ")")) return nullptr;
      while (auto k = Key(p)) c->keys.push_back(k);
      return c;
    });
  }

  Ptr<grammar::Term> Term(size_t& pos) {
    return Memo<grammar::Term>(kRuleTerm, pos, [&](size_t& p) -> Ptr<grammar::Term> {
      auto t = std::make_shared<grammar::Term>();
      t->left = BoolValue(p);
      if (!t->left) return nullptr;
      while (true) {
        if (!Is(p, Tok::kAnd)) {
          Fail(p, "\"and\"");
          break;
        }
        size_t q = p + 1;
        auto v = BoolValue(q);
        if (!v) break;
        t->right.push_back(v);
        p = q;
      }
      return t;
    });
  }

  Ptr<BooleanValue> BoolValue(size_t& pos) {
    return Memo<BooleanValue>(kRuleBoolValue, pos, [&](size_t& p) -> Ptr<BooleanValue> {
      auto b = std::make_shared<BooleanValue>();
      if (Is(p, Tok::kNot)) {
        b->negation = true;
        ++p;
      }
      {
        size_t q = p;
        if (auto c = Comparison(q)) {
          b->comparison = c;
          p = q;
          return b;
        }
      }
      if (Is(p, Tok::kBoolean)) {
        auto ce = std::make_shared<ConstExpr>();
        ce->boolean = t_[p].value == "true";
        b->const_expr = ce;
        ++p;
        return b;
      }
      {
        size_t q = p;
        if (auto c = Call(q, false)) {
          auto ce = std::make_shared<ConstExpr>();
          ce->converter = c;
          b->const_expr = ce;
          p = q;
          return b;
        }
      }
      if (!Expect(p, "(")) return nullptr;
      b->sub_expr = BoolExpr(p);
      if (!b->sub_expr) return nullptr;
      if (!Expect(p, ")")) return nullptr;
      return b;
    });
  }

  Ptr<grammar::Comparison> Comparison(size_t& pos) {
    return Memo<grammar::Comparison>(kRuleComparison, pos, [&](size_t& p) -> Ptr<grammar::Comparison> {
      auto c = std::make_shared<grammar::Comparison>();
      c->left = Value(p);
      if (!c->left) return nullptr;
      if (!Is(p, Tok::kOpComparison)) {
        Fail(p, "<comparison operator>");
        return nullptr;
      }
      const std::string_view op = t_[p].raw;
      c->op = op == "==" ? CompareOp::kEq
              : op == "!=" ? CompareOp::kNe
              : op == "<"  ? CompareOp::kLt
              : op == "<=" ? CompareOp::kLte
              : op == ">=" ? CompareOp::kGte
                           : CompareOp::kGt;
      ++p;
      c->right = Value(p);
      if (!c->right) return nullptr;
      return c;
    });
  }

  Ptr<MathExprLiteral> Literal(size_t& pos) {
    return Memo<MathExprLiteral>(kRuleLiteral, pos, [&](size_t& p) -> Ptr<MathExprLiteral> {
      auto l = std::make_shared<MathExprLiteral>();
      {
        size_t q = p;
        if (auto e = Call(q, true)) {
          l->editor = e;
          p = q;
          return l;
        }
      }
      {
        size_t q = p;
        if (auto c = Call(q, false)) {
          l->converter = c;
          p = q;
          return l;
        }
      }
      if (Is(p, Tok::kFloat)) {
        const std::string& s = t_[p].value;
        double d = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        if (ec != std::errc() || end != s.data() + s.size()) {
          FailSticky(p, "parsing " + text::Quote(s) + ": value out of range");
          return nullptr;
        }
        l->float_value = d;
        ++p;
        return l;
      }
      if (Is(p, Tok::kInt)) {
        auto v = ParseIntLiteral(p);
        if (!v) return nullptr;
        l->int_value = *v;
        ++p;
        return l;
      }
      if (auto path = Path(p)) {
        l->path = path;
        return l;
      }
      return nullptr;
    });
  }

  std::optional<int64_t> ParseIntLiteral(size_t p) {
    const std::string& s = t_[p].value;
    const bool octal = s.size() > 1 && s[0] == '0';
    const std::string_view digits = octal ? std::string_view(s).substr(1) : std::string_view(s);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, octal ? 8 : 10);
    if (ec == std::errc::result_out_of_range) {
      FailSticky(p, "parsing " + text::Quote(s) + ": value out of range");
      return std::nullopt;
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      FailSticky(p, "parsing " + text::Quote(s) + ": invalid syntax");
      return std::nullopt;
    }
    return v;
  }

  static bool DecodeBytes(std::string_view tok, std::string* out) {
    std::string_view h = tok.substr(2);
    if (h.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) out->push_back(static_cast<char>(HexVal(h[i]) * 16 + HexVal(h[i + 1])));
    return true;
  }

  Ptr<PathNode> Path(size_t& pos) {
    return Memo<PathNode>(kRulePath, pos, [&](size_t& p) -> Ptr<PathNode> {
      auto path = std::make_shared<PathNode>();
      path->pos = t_[p].pos;
      if (Is(p, Tok::kLowercase) && IsText(p + 1, ".")) {
        path->context = t_[p].value;
        p += 2;
      }
      FieldNode f;
      if (!Field(p, &f)) return nullptr;
      path->fields.push_back(std::move(f));
      while (IsText(p, ".")) {
        size_t q = p + 1;
        FieldNode g;
        if (!Field(q, &g)) break;
        path->fields.push_back(std::move(g));
        p = q;
      }
      return path;
    });
  }

  bool Field(size_t& p, FieldNode* f) {
    if (!Is(p, Tok::kLowercase)) {
      Fail(p, "<lowercase>");
      return false;
    }
    f->name = t_[p].value;
    ++p;
    while (auto k = Key(p)) f->keys.push_back(k);
    return true;
  }

  Ptr<KeyNode> Key(size_t& pos) {
    return Memo<KeyNode>(kRuleKey, pos, [&](size_t& p) -> Ptr<KeyNode> {
      if (!Expect(p, "[")) return nullptr;
      auto k = std::make_shared<KeyNode>();
      if (Is(p, Tok::kString)) {
        k->string_value = t_[p].value;
        ++p;
      } else if (Is(p, Tok::kInt)) {
        auto v = ParseIntLiteral(p);
        if (!v) return nullptr;
        k->int_value = *v;
        ++p;
      } else if (auto m = Math(p)) {
        k->math_expression = m;
      } else if (auto l = Literal(p)) {
        k->expression = l;
      } else {
        return nullptr;
      }
      if (!Expect(p, "]")) return nullptr;
      return k;
    });
  }

  Ptr<MathExpression> Math(size_t& pos) {
    return Memo<MathExpression>(kRuleMath, pos, [&](size_t& p) -> Ptr<MathExpression> {
      auto m = std::make_shared<MathExpression>();
      m->left = AddSub(p);
      if (!m->left) return nullptr;
      while (Is(p, Tok::kOpAddSub)) {
        size_t q = p + 1;
        auto t = AddSub(q);
        if (!t) break;
        m->right.emplace_back(t_[p].raw == "+" ? MathOp::kAdd : MathOp::kSub, t);
        p = q;
      }
      return m;
    });
  }

  Ptr<AddSubTerm> AddSub(size_t& pos) {
    return Memo<AddSubTerm>(kRuleAddSub, pos, [&](size_t& p) -> Ptr<AddSubTerm> {
      auto a = std::make_shared<AddSubTerm>();
      a->left = MathVal(p);
      if (!a->left) return nullptr;
      while (Is(p, Tok::kOpMultDiv)) {
        size_t q = p + 1;
        auto v = MathVal(q);
        if (!v) break;
        a->right.emplace_back(t_[p].raw == "*" ? MathOp::kMult : MathOp::kDiv, v);
        p = q;
      }
      return a;
    });
  }

  Ptr<MathValue> MathVal(size_t& pos) {
    return Memo<MathValue>(kRuleMathValue, pos, [&](size_t& p) -> Ptr<MathValue> {
      auto v = std::make_shared<MathValue>();
      if (Is(p, Tok::kOpAddSub)) {
        v->unary_op = t_[p].raw == "+" ? MathOp::kAdd : MathOp::kSub;
        ++p;
      }
      if (auto l = Literal(p)) {
        v->literal = l;
        return v;
      }
      if (!Expect(p, "(")) return nullptr;
      v->sub_expression = Math(p);
      if (!v->sub_expression) return nullptr;
      if (!Expect(p, ")")) return nullptr;
      return v;
    });
  }

  Ptr<LambdaExpr> Lambda(size_t& pos) {
    return Memo<LambdaExpr>(kRuleLambda, pos, [&](size_t& p) -> Ptr<LambdaExpr> {
      auto l = std::make_shared<LambdaExpr>();
      if (!Expect(p, "(")) return nullptr;
      if (Is(p, Tok::kLowercase) || Is(p, Tok::kUnderscore)) {
        l->params.push_back(t_[p].value);
        ++p;
        while (IsText(p, ",") && (Is(p + 1, Tok::kLowercase) || Is(p + 1, Tok::kUnderscore))) {
          l->params.push_back(t_[p + 1].value);
          p += 2;
        }
      }
      if (!Expect(p, ")")) return nullptr;
      if (!Is(p, Tok::kLambdaArrow)) {
        Fail(p, "\"=>\"");
        return nullptr;
      }
      ++p;
      {
        size_t q = p;
        if (auto v = Value(q)) {
          if (!Is(q, Tok::kOr) && !Is(q, Tok::kAnd) && !Is(q, Tok::kOpComparison)) {
            l->body.value = v;
            p = q;
            return l;
          }
        }
      }
      l->body.expr = BoolExpr(p);
      if (!l->body.expr) return nullptr;
      return l;
    });
  }

  struct MemoEntry {
    std::shared_ptr<const void> node;
    size_t end = 0;
  };

  std::vector<Token> t_;
  size_t n_;
  bool has_far_ = false;
  bool sticky_ = false;
  size_t far_ = 0;
  std::string far_msg_;
  std::unordered_map<uint64_t, MemoEntry> memo_;
};

Result<Parser*> Lex(std::string_view text, std::unique_ptr<Parser>* holder) {
  if (text.size() > kMaxTextBytes) {
    return NewError(fmt::format("1:1: text of {} bytes is longer than the limit of {} bytes", text.size(), kMaxTextBytes));
  }
  std::vector<Token> toks;
  if (Error err = Lexer(text).Run(&toks)) return err;
  *holder = std::make_unique<Parser>(std::move(toks));
  return holder->get();
}

template <class T, class F>
Result<std::shared_ptr<const T>> ParseRoot(std::string_view text, F root) {
  std::unique_ptr<Parser> holder;
  auto p = Lex(text, &holder);
  if (!p.ok()) return p.error();
  size_t pos = 0;
  std::shared_ptr<const T> node = root(**p, pos);
  if (node && pos == (*p)->n()) return node;
  return (*p)->Failure(pos, node != nullptr);
}

// ---------------------------------------------------------------------------------------------
// Walk

void AcceptLiteral(const MathExprLiteral& l, Visitor& v);
void AcceptMath(const MathExpression& m, Visitor& v);

void AcceptKey(const KeyNode& k, Visitor& v) {
  if (k.math_expression) AcceptMath(*k.math_expression, v);
  if (k.expression) AcceptLiteral(*k.expression, v);
}

void AcceptPath(const PathNode& p, Visitor& v) {
  v.VisitPath(p);
  for (const auto& f : p.fields) {
    for (const auto& k : f.keys) AcceptKey(*k, v);
  }
}

void AcceptLiteral(const MathExprLiteral& l, Visitor& v) {
  v.VisitMathExprLiteral(l);
  if (l.path) AcceptPath(*l.path, v);
  if (l.editor) AcceptCall(*l.editor, true, v);
  if (l.converter) AcceptCall(*l.converter, false, v);
}

void AcceptMathValue(const MathValue& m, Visitor& v) {
  if (m.literal) AcceptLiteral(*m.literal, v);
  if (m.sub_expression) AcceptMath(*m.sub_expression, v);
}

void AcceptAddSub(const AddSubTerm& a, Visitor& v) {
  AcceptMathValue(*a.left, v);
  for (const auto& [op, r] : a.right) AcceptMathValue(*r, v);
}

void AcceptMath(const MathExpression& m, Visitor& v) {
  AcceptAddSub(*m.left, v);
  for (const auto& [op, r] : m.right) AcceptAddSub(*r, v);
}

void AcceptBoolValue(const BooleanValue& b, Visitor& v) {
  if (b.comparison) {
    Accept(*b.comparison->left, v);
    Accept(*b.comparison->right, v);
  }
  if (b.const_expr && b.const_expr->converter) AcceptCall(*b.const_expr->converter, false, v);
  if (b.sub_expr) Accept(*b.sub_expr, v);
}

void AcceptTerm(const Term& t, Visitor& v) {
  AcceptBoolValue(*t.left, v);
  for (const auto& r : t.right) AcceptBoolValue(*r, v);
}

}  // namespace

void AcceptCall(const Call& c, bool editor, Visitor& v) {
  if (editor) {
    v.VisitEditor(c);
  } else {
    v.VisitConverter(c);
  }
  for (const auto& a : c.arguments) {
    if (a.value) Accept(*a.value, v);
  }
  if (!editor) {
    for (const auto& k : c.keys) AcceptKey(*k, v);
  }
}

void Accept(const ValueNode& n, Visitor& v) {
  v.VisitValue(n);
  bool pushed = false;
  if (n.lambda) {
    if (v.HasScopes()) {
      v.PushLocalIdentifiers(n.lambda->params);
      pushed = true;
    }
    v.VisitLambdaBody(n.lambda->body);
    if (n.lambda->body.expr) Accept(*n.lambda->body.expr, v);
    if (n.lambda->body.value) Accept(*n.lambda->body.value, v);
  }
  if (n.literal) AcceptLiteral(*n.literal, v);
  if (n.math_expression) AcceptMath(*n.math_expression, v);
  if (n.map) {
    for (const auto& item : *n.map) Accept(*item.value, v);
  }
  if (n.list) {
    for (const auto& e : *n.list) Accept(*e, v);
  }
  if (pushed) v.PopLocalIdentifiers();
}

void Accept(const BooleanExpression& e, Visitor& v) {
  AcceptTerm(*e.left, v);
  for (const auto& r : e.right) AcceptTerm(*r, v);
}

void Accept(const ParsedStatement& s, Visitor& v) {
  if (s.editor) AcceptCall(*s.editor, true, v);
  if (s.where_clause) Accept(*s.where_clause, v);
}

Result<std::shared_ptr<const ParsedStatement>> ParseStatementText(std::string_view text) {
  return ParseRoot<ParsedStatement>(text, [](Parser& p, size_t& pos) { return p.Statement(pos); });
}
Result<std::shared_ptr<const BooleanExpression>> ParseConditionText(std::string_view text) {
  return ParseRoot<BooleanExpression>(text, [](Parser& p, size_t& pos) { return p.BoolExpr(pos); });
}
Result<ValuePtr> ParseValueText(std::string_view text) {
  return ParseRoot<ValueNode>(text, [](Parser& p, size_t& pos) { return p.Value(pos); });
}

// ---------------------------------------------------------------------------------------------
// Post-parse checks and path collection

namespace {

class CustomErrorsVisitor : public Visitor {
 public:
  void VisitEditor(const Call& c) override {
    if (!c.keys.empty()) {
      errs.push_back(NewError("only paths and converters may be indexed, not editors, but got " + c.function +
                              BuildOriginalKeysText(c.keys)));
    }
  }
  void VisitMathExprLiteral(const MathExprLiteral& l) override {
    if (l.editor) {
      errs.push_back(NewError("converter names must start with an uppercase letter but got '" + l.editor->function + "'"));
    }
  }
  void VisitLambdaBody(const LambdaBody& b) override {
    if (b.value && b.value->lambda) errs.push_back(NewError("lambda body cannot result into another lambda expression"));
  }
  Error Result() const { return errs.empty() ? Error() : JoinAlways(errs, "; "); }

  std::vector<Error> errs;
};

class PathVisitor : public ScopedVisitor {
 public:
  void VisitPath(const PathNode& p) override {
    if (!IsLocal(p) || LeadingName(p).empty()) paths.push_back(p);
  }

  std::vector<PathNode> paths;
};

}  // namespace

void ScopedVisitor::PushLocalIdentifiers(const std::vector<std::string>& params) {
  std::vector<std::string> names;
  for (const auto& n : params) {
    if (n != "_") names.push_back(n);
  }
  scopes_.Push(std::move(names));
}

Error CheckForCustomError(const ParsedStatement& s) {
  CustomErrorsVisitor v;
  if (s.converter) {
    v.errs.push_back(
        NewError("editor names must start with a lowercase letter but got '" + s.converter->function + "'"));
  }
  Accept(s, v);
  return v.Result();
}

Error CheckForCustomError(const BooleanExpression& e) {
  CustomErrorsVisitor v;
  Accept(e, v);
  return v.Result();
}

Error CheckForCustomError(const ValueNode& n) {
  CustomErrorsVisitor v;
  Accept(n, v);
  return v.Result();
}

std::vector<PathNode> GetParsedStatementPaths(const ParsedStatement& s) {
  PathVisitor v;
  Accept(s, v);
  return std::move(v.paths);
}
std::vector<PathNode> GetConditionPaths(const BooleanExpression& e) {
  PathVisitor v;
  Accept(e, v);
  return std::move(v.paths);
}
std::vector<PathNode> GetValuePaths(const ValueNode& n) {
  PathVisitor v;
  Accept(n, v);
  return std::move(v.paths);
}

std::string BuildOriginalKeysText(const std::vector<std::shared_ptr<const KeyNode>>& keys) {
  std::string out;
  for (const auto& k : keys) {
    out.push_back('[');
    if (k->int_value) out += std::to_string(*k->int_value);
    if (k->string_value) out += *k->string_value;
    if (k->expression) {
      if (k->expression->path) out += BuildOriginalText(*k->expression->path);
      if (k->expression->float_value) out += fmt::format("{:.10f}", *k->expression->float_value);
      if (k->expression->int_value) out += std::to_string(*k->expression->int_value);
    }
    out.push_back(']');
  }
  return out;
}

std::string BuildOriginalText(const PathNode& p) {
  std::string out;
  if (!p.context.empty()) {
    out += p.context;
    if (!p.fields.empty()) out.push_back('.');
  }
  for (size_t i = 0; i < p.fields.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += p.fields[i].name;
    out += BuildOriginalKeysText(p.fields[i].keys);
  }
  return out;
}

}  // namespace kes::ktl::grammar
