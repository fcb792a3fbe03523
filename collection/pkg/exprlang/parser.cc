// The tokenizer and the recursive-descent parser of the expression language. Every recursion is
// guarded: the parser refuses to nest deeper than kMaxDepth, and every node it builds carries its
// height, so no tree deeper than kMaxDepth is ever built.
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "collection/pkg/exprlang/ast.h"
#include "core/base/text.h"

namespace kes::exprlang {

// The word forms not, and, or share their Op with !, &&, ||, so an operator written as a word is
// spelled back as its symbol. kNeg and kSub both give "-". With no default label, a compiler that
// checks enum switches can report an operator that has no spelling here.
std::string_view OpName(Op op) {
  switch (op) {
    case Op::kNone: return "";
    case Op::kNot: return "!";
    case Op::kNeg: return "-";
    case Op::kMul: return "*";
    case Op::kDiv: return "/";
    case Op::kMod: return "%";
    case Op::kAdd: return "+";
    case Op::kSub: return "-";
    case Op::kEq: return "==";
    case Op::kNe: return "!=";
    case Op::kLt: return "<";
    case Op::kLe: return "<=";
    case Op::kGt: return ">";
    case Op::kGe: return ">=";
    case Op::kIn: return "in";
    case Op::kMatches: return "matches";
    case Op::kContains: return "contains";
    case Op::kStartsWith: return "startsWith";
    case Op::kEndsWith: return "endsWith";
    case Op::kAnd: return "&&";
    case Op::kOr: return "||";
  }
  // Reached only for a value that is none of the listed enumerators.
  return "";
}

namespace {

enum class TokKind { kEnd, kInt, kFloat, kString, kName, kPunct };

struct Token {
  TokKind kind = TokKind::kEnd;
  size_t pos = 0;
  std::string text;  // kName, kPunct: the spelling; literals: the source text
  Value value;       // literals
};

// '$' counts as a letter, so a lone $ is a complete name. Bytes from 0x80 up never belong to a
// name.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameByte(char c) { return IsNameStart(c) || IsDigit(c); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a token is shown in errors.
std::string Describe(const Token& t) {
  // The end token has an empty text, which would otherwise show as ''.
  if (t.kind == TokKind::kEnd) return "end of expression";
  return fmt::format("'{}'", t.text);
}

// pos is a byte offset from 0 and the column counts from 1, so offset 0 is column 1. A multi-byte
// character takes up several columns.
Error ErrorAt(size_t pos, std::string_view what) { return NewError(fmt::format("{} at column {}", what, pos + 1)); }

// Hands out one token per Next() call. It keeps only a view of the source, so the source must
// outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Result<Token> Next() {
    while (i_ < src_.size() && (src_[i_] == ' ' || src_[i_] == '\t' || src_[i_] == '\n' || src_[i_] == '\r')) ++i_;
    Token t;
    t.pos = i_;
    // A default Token is kEnd, and i_ stays at the end, so further calls keep returning it. Its
    // pos is the source size, which puts errors one column past the last byte.
    if (i_ >= src_.size()) return t;
    const char c = src_[i_];
    if (IsNameStart(c)) {
      size_t j = i_;
      while (j < src_.size() && IsNameByte(src_[j])) ++j;
      t.kind = TokKind::kName;
      t.text = std::string(src_.substr(i_, j - i_));
      i_ = j;
      return t;
    }
    if (IsDigit(c)) return Number();
    if (c == '"' || c == '\'') return String();
    // Two-character operators go first, otherwise "<=" would be read as "<" and a stray "=". Near
    // the end substr gives a shorter view that matches none of them. A lone "=", "&" or "|" is in
    // neither set and ends in the error below.
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    for (std::string_view op : kTwo) {
      if (src_.substr(i_, 2) == op) {
        t.kind = TokKind::kPunct;
        t.text = std::string(op);
        i_ += 2;
        return t;
      }
    }
    if (std::string_view("+-*/%<>!()[].,?:").find(c) != std::string_view::npos) {
      t.kind = TokKind::kPunct;
      t.text = std::string(1, c);
      ++i_;
      return t;
    }
    // The casts matter because plain char may be signed, which would make bytes from 0x80 up
    // negative. Such bytes are shown in hex, so the message stays printable: the UTF-8 form of é
    // is reported as 0xc3.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return ErrorAt(i_, fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(c)));
    }
    return ErrorAt(i_, fmt::format("unexpected character '{}'", c));
  }

 private:
  Result<Token> Number() {
    Token t;
    t.pos = i_;
    size_t j = i_;
    while (j < src_.size() && IsDigit(src_[j])) ++j;
    bool is_float = false;
    // The dot is taken only when a digit follows, so "1.5" is one float while "1.x" gives the
    // integer 1, then "." and a name.
    if (j + 1 < src_.size() && src_[j] == '.' && IsDigit(src_[j + 1])) {
      is_float = true;
      ++j;
      while (j < src_.size() && IsDigit(src_[j])) ++j;
    }
    // An exponent makes the number a float even without a fraction: "1e3" is a float, not the
    // integer 1000.
    if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
      is_float = true;
      ++j;
      if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) ++j;
      if (j >= src_.size() || !IsDigit(src_[j])) {
        return ErrorAt(i_, fmt::format("invalid number '{}'", src_.substr(i_, j - i_)));
      }
      while (j < src_.size() && IsDigit(src_[j])) ++j;
    }
    // A name may not touch a number: "12abc" is refused as '12a' instead of being split into 12
    // and abc. The text shown includes the first offending character.
    if (j < src_.size() && IsNameStart(src_[j])) {
      return ErrorAt(i_, fmt::format("invalid number '{}'", src_.substr(i_, j + 1 - i_)));
    }
    t.text = std::string(src_.substr(i_, j - i_));
    i_ = j;
    if (is_float) {
      t.kind = TokKind::kFloat;
      // strtod needs a terminated string, so it reads the token's own copy and not the source
      // view.
      t.value = Value::Float(std::strtod(t.text.c_str(), nullptr));  // overflow gives +Inf
      return t;
    }
    // The text holds digits only, as a minus is a separate token handled by Unary().
    auto v = text::ParseInt<int64_t>(t.text);
    if (!v.ok()) return ErrorAt(t.pos, fmt::format("integer literal {} out of range", t.text));
    t.kind = TokKind::kInt;
    t.value = Value::Int(*v);
    return t;
  }

  // Reads a literal in either quote style; the other quote may appear inside unescaped. The
  // decoded bytes go to value, while text keeps the source spelling with its quotes for error
  // messages.
  Result<Token> String() {
    Token t;
    t.pos = i_;
    t.kind = TokKind::kString;
    const char quote = src_[i_];
    std::string out;
    size_t j = i_ + 1;
    for (;;) {
      if (j >= src_.size()) return ErrorAt(t.pos, "unterminated string");
      const char c = src_[j];
      if (c == quote) {
        ++j;
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        ++j;
        continue;
      }
      if (j + 1 >= src_.size()) return ErrorAt(t.pos, "unterminated string");
      const char e = src_[j + 1];
      // j now stands after the escape letter, so j - 2 in the errors below is the backslash.
      j += 2;
      switch (e) {
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        // Takes no further digits: \012 is a zero byte followed by the text 12.
        case '0': out.push_back('\0'); break;
        case 'x':
        case 'u': {
          // The digit count is fixed: \x414 is the byte 0x41 (4 * 16 + 1 = 65, 'A') followed by
          // the character 4.
          const size_t n = e == 'x' ? 2 : 4;
          uint32_t r = 0;
          for (size_t k = 0; k < n; ++k) {
            // Running off the end of the source counts as a bad digit, so a cut-off escape is
            // refused without reading past the view.
            const int d = j + k < src_.size() ? HexDigit(src_[j + k]) : -1;
            if (d < 0) return ErrorAt(j - 2, fmt::format("invalid escape '\\{}' in string", e));
            r = r * 16 + static_cast<uint32_t>(d);
          }
          j += n;
          if (e == 'x') {
            out.push_back(static_cast<char>(r));
          } else {
            // Two surrogate escapes are not joined into one character; the first is already
            // refused. j has passed the four digits, so j - 6 is the backslash.
            if (r >= 0xD800 && r <= 0xDFFF) return ErrorAt(j - 6, "invalid escape '\\u' in string: surrogate half");
            text::AppendRune(out, r);
          }
          break;
        }
        default:
          return ErrorAt(j - 2, fmt::format("invalid escape '\\{}' in string", e));
      }
    }
    t.text = std::string(src_.substr(i_, j - i_));
    t.value = Value::String(std::move(out));
    i_ = j;
    return t;
  }

  std::string_view src_;
  // Offset of the next unread byte.
  size_t i_ = 0;
};

// A parsed subtree and its height (1 for a leaf).
struct Parsed {
  NodePtr node;
  int height = 1;
};

// Reserved words, matched by exact case, that cannot name a variable or function. The lexer still
// emits them as kName, which lets Postfix() accept them after a dot.
bool IsKeyword(std::string_view s) {
  static constexpr std::string_view kWords[] = {"true", "false", "nil",      "not",        "and",     "or",
                                                "in",   "matches", "contains", "startsWith", "endsWith"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Looks one token ahead: tok_ is the current token, not yet consumed, and each method leaves tok_
// on the first token after what it parsed. Control runs from Expr() through the Binary() levels to
// Unary(), Postfix() and Primary(), which calls Expr() again for parentheses and arguments.
// Methods later in that path bind tighter.
class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) {}

  Result<NodePtr> ParseAll() {
    if (auto e = Advance(); e) return e;
    // Also the case for a source of nothing but whitespace.
    if (tok_.kind == TokKind::kEnd) return NewError("empty expression");
    auto r = Expr();
    if (!r.ok()) return r.error();
    // Expr() stops at the first token it cannot use, so "a b" parses a and is refused here at b.
    if (tok_.kind != TokKind::kEnd) return ErrorAt(tok_.pos, fmt::format("unexpected {}", Describe(tok_)));
    return std::move(r->node);
  }

 private:
  Error Advance() {
    auto t = lex_.Next();
    if (!t.ok()) return t.error();
    // On a lexer error tok_ keeps the previous token.
    tok_ = std::move(*t);
    return Error();
  }

  bool IsPunct(std::string_view p) const { return tok_.kind == TokKind::kPunct && tok_.text == p; }
  bool IsWord(std::string_view w) const { return tok_.kind == TokKind::kName && tok_.text == w; }

  Error Expect(std::string_view p) {
    if (!IsPunct(p)) return ErrorAt(tok_.pos, fmt::format("expected '{}' but found {}", p, Describe(tok_)));
    return Advance();
  }

  // A node over children, refused when the tree grows deeper than kMaxDepth.
  Result<Parsed> Make(NodeKind kind, size_t pos, Op op, std::vector<Parsed> children, std::string name = {}) {
    Parsed p;
    p.node = std::make_unique<Node>();
    p.node->kind = kind;
    p.node->pos = pos;
    p.node->op = op;
    p.node->name = std::move(name);
    for (auto& c : children) {
      // A node is one higher than its highest child: in a + b * c the leaves have height 1, the
      // product 2 and the sum 3.
      p.height = std::max(p.height, c.height + 1);
      p.node->children.push_back(std::move(c.node));
    }
    // nesting_ does not cover this case: a + a + a is built in a loop without nesting, yet each
    // operator adds a level to the tree. The limit here bounds the recursion of whatever walks the
    // finished tree.
    if (p.height > kMaxDepth) return TooDeep(pos);
    return p;
  }

  static Error TooDeep(size_t pos) {
    return ErrorAt(pos, fmt::format("expression nested too deeply (limit {} levels)", kMaxDepth));
  }

  // Guards the recursive entry points (parenthesised and bracketed expressions, arguments, the
  // branches of ?:, prefix operators).
  struct Nest {
    // The destructor restores the count on every way out, error returns included.
    explicit Nest(int& d) : d_(d) { ++d_; }
    ~Nest() { --d_; }
    int& d_;
  };

  Result<Parsed> Expr() {
    Nest guard(nesting_);
    // Parentheses create no node, so ((((a)))) has height 1 and only this count limits it. The
    // guard comes before the test, so the count already includes this call.
    if (nesting_ > kMaxDepth) return TooDeep(tok_.pos);
    auto cond = Binary(0);
    if (!cond.ok() || !IsPunct("?")) return cond;
    const size_t pos = tok_.pos;
    if (auto e = Advance(); e) return e;
    auto yes = Expr();
    if (!yes.ok()) return yes;
    if (auto e = Expect(":"); e) return e;
    // Parsing the last branch with Expr() makes ?: group to the right: a ? b : c ? d : e is a ? b
    // : (c ? d : e).
    auto no = Expr();
    if (!no.ok()) return no;
    std::vector<Parsed> kids;
    kids.push_back(std::move(*cond));
    kids.push_back(std::move(*yes));
    kids.push_back(std::move(*no));
    return Make(NodeKind::kConditional, pos, Op::kNone, std::move(kids));
  }

  // The binary operator at the current token for precedence level `level` (0 = ||, 1 = &&,
  // 2 = comparisons, 3 = + -, 4 = * / %), or kNone.
  Op BinaryOp(int level) const {
    if (tok_.kind == TokKind::kPunct) {
      const std::string& t = tok_.text;
      switch (level) {
        case 0: return t == "||" ? Op::kOr : Op::kNone;
        case 1: return t == "&&" ? Op::kAnd : Op::kNone;
        case 2:
          if (t == "==") return Op::kEq;
          if (t == "!=") return Op::kNe;
          if (t == "<") return Op::kLt;
          if (t == "<=") return Op::kLe;
          if (t == ">") return Op::kGt;
          if (t == ">=") return Op::kGe;
          return Op::kNone;
        case 3: return t == "+" ? Op::kAdd : t == "-" ? Op::kSub : Op::kNone;
        case 4: return t == "*" ? Op::kMul : t == "/" ? Op::kDiv : t == "%" ? Op::kMod : Op::kNone;
        default: return Op::kNone;
      }
    }
    if (tok_.kind == TokKind::kName) {
      const std::string& t = tok_.text;
      switch (level) {
        case 0: return t == "or" ? Op::kOr : Op::kNone;
        case 1: return t == "and" ? Op::kAnd : Op::kNone;
        case 2:
          if (t == "in") return Op::kIn;
          if (t == "matches") return Op::kMatches;
          if (t == "contains") return Op::kContains;
          if (t == "startsWith") return Op::kStartsWith;
          if (t == "endsWith") return Op::kEndsWith;
          return Op::kNone;
        default: return Op::kNone;
      }
    }
    return Op::kNone;
  }

  // Left-associative binary levels, iterating along a chain (the height check bounds its length).
  Result<Parsed> Binary(int level) {
    // Past the tightest binary level come the prefix operators, so !a == b means (!a) == b and not
    // a in b means (not a) in b.
    if (level > 4) return Unary();
    auto left = Binary(level + 1);
    if (!left.ok()) return left;
    for (Op op = BinaryOp(level); op != Op::kNone; op = BinaryOp(level)) {
      const size_t pos = tok_.pos;
      if (auto e = Advance(); e) return e;
      // The right operand starts one level tighter, which leaves an equal operator to the loop: 10
      // - 4 - 3 becomes (10 - 4) - 3. Comparisons chain likewise, a < b < c being (a < b) < c.
      auto right = Binary(level + 1);
      if (!right.ok()) return right;
      std::vector<Parsed> kids;
      kids.push_back(std::move(*left));
      kids.push_back(std::move(*right));
      left = Make(NodeKind::kBinary, pos, op, std::move(kids));
      if (!left.ok()) return left;
    }
    return left;
  }

  Result<Parsed> Unary() {
    Op op = Op::kNone;
    if (IsPunct("!") || IsWord("not")) op = Op::kNot;
    if (IsPunct("-")) op = Op::kNeg;
    if (op == Op::kNone) return Postfix();
    // Unary() calls itself without passing through Expr(), so a run such as !!!!a has to be
    // counted here.
    Nest guard(nesting_);
    if (nesting_ > kMaxDepth) return TooDeep(tok_.pos);
    const size_t pos = tok_.pos;
    if (auto e = Advance(); e) return e;
    auto operand = Unary();
    if (!operand.ok()) return operand;
    std::vector<Parsed> kids;
    kids.push_back(std::move(*operand));
    return Make(NodeKind::kUnary, pos, op, std::move(kids));
  }

  // Wraps the primary in one node per suffix, the latest outermost: a.b[0] is an index over a
  // member over a. As the operand of Unary() it binds tighter than a prefix, so -a.b negates a.b.
  Result<Parsed> Postfix() {
    auto left = Primary();
    if (!left.ok()) return left;
    for (;;) {
      const size_t pos = tok_.pos;
      if (IsPunct(".")) {
        if (auto e = Advance(); e) return e;
        if (tok_.kind != TokKind::kName) {
          return ErrorAt(tok_.pos, fmt::format("expected a name after '.' but found {}", Describe(tok_)));
        }
        // Copied before Advance() replaces tok_.
        std::string field = tok_.text;  // reserved words are fine as field names
        if (auto e = Advance(); e) return e;
        std::vector<Parsed> kids;
        kids.push_back(std::move(*left));
        left = Make(NodeKind::kMember, pos, Op::kNone, std::move(kids), std::move(field));
      } else if (IsPunct("[")) {
        if (auto e = Advance(); e) return e;
        auto index = Expr();
        if (!index.ok()) return index;
        if (auto e = Expect("]"); e) return e;
        std::vector<Parsed> kids;
        kids.push_back(std::move(*left));
        kids.push_back(std::move(*index));
        left = Make(NodeKind::kIndex, pos, Op::kNone, std::move(kids));
      } else {
        return left;
      }
      if (!left.ok()) return left;
    }
  }

  Result<Parsed> Primary() {
    const size_t pos = tok_.pos;
    switch (tok_.kind) {
      case TokKind::kEnd: return ErrorAt(pos, "unexpected end of expression");
      case TokKind::kInt:
      case TokKind::kFloat:
      case TokKind::kString: return Literal(tok_.value);
      case TokKind::kPunct:
        if (IsPunct("(")) {
          if (auto e = Advance(); e) return e;
          auto inner = Expr();
          if (!inner.ok()) return inner;
          if (auto e = Expect(")"); e) return e;
          // No node records the parentheses; the grouping lives in the tree shape alone.
          return inner;
        }
        return ErrorAt(pos, fmt::format("unexpected {}", Describe(tok_)));
      case TokKind::kName: break;
    }
    if (IsWord("true")) return Literal(Value::Bool(true));
    if (IsWord("false")) return Literal(Value::Bool(false));
    if (IsWord("nil")) return Literal(Value::Nil());
    // Unary() has already taken not, so what is left here are the binary operator words, which
    // cannot start an operand.
    if (IsKeyword(tok_.text)) return ErrorAt(pos, fmt::format("unexpected {}", Describe(tok_)));
    std::string name = tok_.text;
    if (auto e = Advance(); e) return e;
    // A name is a call only when "(" is the next token; whitespace between them does not matter.
    if (!IsPunct("(")) return Make(NodeKind::kIdentifier, pos, Op::kNone, {}, std::move(name));
    if (auto e = Advance(); e) return e;
    std::vector<Parsed> args;
    // f() gives a call without children. After a comma another argument is required, so f(a,)
    // fails in Expr() at the ")".
    if (!IsPunct(")")) {
      for (;;) {
        auto arg = Expr();
        if (!arg.ok()) return arg;
        args.push_back(std::move(*arg));
        if (!IsPunct(",")) break;
        if (auto e = Advance(); e) return e;
      }
    }
    if (auto e = Expect(")"); e) return e;
    return Make(NodeKind::kCall, pos, Op::kNone, std::move(args), std::move(name));
  }

  // v is taken by value because Advance() below overwrites tok_, where the caller's value may
  // live. pos is read before that for the same reason.
  Result<Parsed> Literal(Value v) {
    Parsed p;
    p.node = std::make_unique<Node>();
    p.node->kind = NodeKind::kLiteral;
    p.node->pos = tok_.pos;
    p.node->literal = std::move(v);
    if (auto e = Advance(); e) return e;
    return p;
  }

  Lexer lex_;
  Token tok_;
  // Number of Nest guards now alive, shared by Expr() and Unary().
  int nesting_ = 0;
};

}  // namespace

Result<NodePtr> Parse(std::string_view source) {
  // Checked before any token is read, so an overlong source costs no parsing work.
  if (source.size() > kMaxSourceLength) {
    return NewError(fmt::format("expression too long: {} bytes (limit {})", source.size(), kMaxSourceLength));
  }
  return Parser(source).ParseAll();
}

}  // namespace kes::exprlang
