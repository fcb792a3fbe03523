/*
 * Replaces literal values in SQL, Redis and JSON text with question marks, keeping the structure
 * readable, and cuts Memcached text to its command line. SQL passes through a lexer that yields
 * adjoining tokens; a recursive writer copies, replaces or drops them and calls itself for
 * dollar-quoted bodies, while a counter walks the same tokens to measure what literals remain.
 * Redis text is split into lines and arguments, and a table keyed by command picks the positions
 * to hide. JSON is validated first, because the byte scan that rewrites it relies on that. SQL
 * alone can report an error; unlisted Redis commands and invalid JSON come back unchanged.
 */
#include "collection/processor/redactionprocessor/db/statement_obfuscator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kes::redactionprocessor::db {

namespace {

// Dollar-quoted bodies nested deeper than this become "?" as a whole.
constexpr int kMaxDollarDepth = 8;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 name stays in one token. The cast is
// needed because char may be signed, and such bytes would then compare as negative.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
// "$" ends an identifier: it may open a dollar-quoted string, which the digit replacement of an
// identifier (users1$$ -> users?$$) would otherwise expose on a second pass.
bool IsIdentPart(char c) { return IsIdentStart(c) || IsDigit(c); }

enum class TokenKind { kSpace, kComment, kString, kNumber, kIdent, kQuotedIdent, kDollar, kOther, kError };

// Offsets are half-open and relative to the text given to the lexer, which for a nested body is
// the body and not the whole statement. The error text is set for kError alone and points at a
// string literal, so it outlives the lexer.
struct Token {
  TokenKind kind;
  size_t begin, end;
  // kDollar: the body lies between body_begin and body_end, the tag is text[begin, body_begin).
  size_t body_begin = 0, body_end = 0;
  std::string_view error;
};

class SQLLexer {
 public:
  SQLLexer(std::string_view text, SQLDialect dialect) : s_(text), dialect_(dialect) {}

  bool Done() const { return i_ >= s_.size(); }

  // Must not be called once Done() is true, since it reads the current byte unchecked. Each call
  // moves forward by at least one byte, and a token starts where the previous one ended, so the
  // tokens together cover the text. The order of the tests matters: comments come before the
  // one-byte fallback, and string prefixes before identifiers.
  Token Next() {
    const size_t start = i_;
    const char c = s_[i_];
    if (IsSpace(c)) {
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      return {TokenKind::kSpace, start, i_};
    }
    if ((c == '-' && Peek(1) == '-') || (c == '#' && dialect_ == SQLDialect::kMySQL)) {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return {TokenKind::kComment, start, i_};
    }
    if (c == '/' && Peek(1) == '*') {
      // A block comment that is not closed runs to the end of the text and is no error, unlike an
      // open quote.
      auto close = s_.find("*/", i_ + 2);
      i_ = close == std::string_view::npos ? s_.size() : close + 2;
      return {TokenKind::kComment, start, i_};
    }
    if (c == '\'') return Quoted(start, '\'', BackslashEscapes(), TokenKind::kString);
    if (c == '"') {
      // Double quotes delimit a string in MySQL, which is replaced whole. In the other dialects
      // they delimit an identifier, which is kept apart from its digits.
      return dialect_ == SQLDialect::kMySQL ? Quoted(start, '"', true, TokenKind::kString)
                                            : Quoted(start, '"', false, TokenKind::kQuotedIdent);
    }
    if (c == '`') return Quoted(start, '`', false, TokenKind::kQuotedIdent);
    if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) return Number(start);
    if (c == '$' && dialect_ != SQLDialect::kMySQL) {
      // A kOther result means that no dollar quote starts here and nothing was consumed, so
      // control falls through to the one-byte case below. A parameter such as $1 thus becomes $?
      // through two tokens.
      if (auto t = Dollar(start); t.kind != TokenKind::kOther) return t;
    }
    if (IsIdentStart(c)) {
      // A one-letter prefix right before a quote makes a string: E'..' (with escapes), N'..', B'..', X'..'.
      if (Peek(1) == '\'' && std::string_view("eEnNbBxX").find(c) != std::string_view::npos) {
        ++i_;
        // The token begins at the prefix and the scan at the quote, so N'x' becomes ? and not N?.
        // An E prefix turns backslash escapes on even where the dialect has them off.
        return Quoted(start, '\'', c == 'e' || c == 'E' || BackslashEscapes(), TokenKind::kString, i_);
      }
      while (i_ < s_.size() && IsIdentPart(s_[i_])) ++i_;
      return {TokenKind::kIdent, start, i_};
    }
    ++i_;
    return {TokenKind::kOther, start, i_};
  }

 private:
  char Peek(size_t n) const { return i_ + n < s_.size() ? s_[i_ + n] : '\0'; }
  bool BackslashEscapes() const { return dialect_ == SQLDialect::kMySQL || dialect_ == SQLDialect::kDefault; }

  // Scans to the closing quote; a doubled quote counts as content, so 'it''s' is one token.
  // Whether a backslash escapes decides where the string ends: 'a\' is complete without escapes
  // and unterminated with them.
  Token Quoted(size_t start, char q, bool escapes, TokenKind kind, size_t quote_at = std::string_view::npos) {
    i_ = (quote_at == std::string_view::npos ? start : quote_at) + 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (escapes && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == q) {
        if (Peek(1) == q) {
          i_ += 2;
          continue;
        }
        ++i_;
        return {kind, start, i_};
      }
      ++i_;
    }
    // An escape as the last byte moves the position one past the end, so it is set back here
    // before it is used as the token's end.
    i_ = s_.size();
    return {TokenKind::kError, start, i_, 0, 0,
            kind == TokenKind::kString ? "unterminated string literal" : "unterminated quoted identifier"};
  }

  Token Number(size_t start) {
    // A hex digit must follow the x. Without one, 0x is read as the number 0 and an identifier x,
    // giving ?x.
    if (s_[i_] == '0' && (Peek(1) == 'x' || Peek(1) == 'X') && IsHexDigit(Peek(2))) {
      i_ += 2;
      while (i_ < s_.size() && IsHexDigit(s_[i_])) ++i_;
      return {TokenKind::kNumber, start, i_};
    }
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      // Looks ahead with a separate index so that the e is consumed just when digits follow. 1e-5
      // is one number, while 1em yields the number 1 and the identifier em.
      size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && IsDigit(s_[j])) {
        i_ = j;
        while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
      }
    }
    return {TokenKind::kNumber, start, i_};
  }

  // $tag$ ... $tag$ (the tag may be empty). Anything else starting with '$' is a lone '$'.
  Token Dollar(size_t start) {
    size_t j = start + 1;
    if (j < s_.size() && IsIdentStart(s_[j]) && static_cast<unsigned char>(s_[j]) < 0x80) {
      while (j < s_.size() && (IsIdentStart(s_[j]) || IsDigit(s_[j])) && static_cast<unsigned char>(s_[j]) < 0x80) ++j;
    }
    if (j >= s_.size() || s_[j] != '$') return {TokenKind::kOther, start, start};
    // The tag includes both dollar signs, and the body ends at the first later occurrence of
    // exactly that text. A body can therefore hold dollar quotes with other tags, which the writer
    // handles by recursion.
    const std::string_view tag = s_.substr(start, j + 1 - start);
    const size_t body = j + 1;
    const size_t close = s_.find(tag, body);
    if (close == std::string_view::npos) {
      i_ = s_.size();
      return {TokenKind::kError, start, i_, 0, 0, "unterminated dollar-quoted string"};
    }
    i_ = close + tag.size();
    return {TokenKind::kDollar, start, i_, body, close};
  }

  std::string_view s_;
  SQLDialect dialect_;
  size_t i_ = 0;
};

// Copies text with every run of digits written as one "?".
void AppendDigitsReplaced(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsDigit(text[i])) {
      out.push_back('?');
      while (i + 1 < text.size() && IsDigit(text[i + 1])) ++i;
    } else {
      out.push_back(text[i]);
    }
  }
}

Error ObfuscateSQLInto(std::string& out, std::string_view q, SQLDialect dialect, int depth, size_t offset) {
  SQLLexer lex(q, dialect);
  while (!lex.Done()) {
    const Token t = lex.Next();
    const std::string_view text = q.substr(t.begin, t.end - t.begin);
    switch (t.kind) {
      case TokenKind::kError:
        return NewError(fmt::format("{} at offset {}", t.error, offset + t.begin));
      case TokenKind::kSpace:
      case TokenKind::kOther:
        out.append(text);
        break;
      case TokenKind::kComment:
        if (!out.empty() && !IsSpace(out.back())) out.push_back(' ');
        break;
      case TokenKind::kString:
      case TokenKind::kNumber:
        out.push_back('?');
        break;
      case TokenKind::kIdent:
      case TokenKind::kQuotedIdent:
        // Digits inside names are replaced too, so users_2024 and users_2025 both become users_?.
        AppendDigitsReplaced(out, text);
        break;
      case TokenKind::kDollar: {
        if (depth >= kMaxDollarDepth) {
          out.push_back('?');
          break;
        }
        const std::string_view tag = q.substr(t.begin, t.body_begin - t.begin);
        out.append(tag);
        if (Error err = ObfuscateSQLInto(out, q.substr(t.body_begin, t.body_end - t.body_begin), dialect, depth + 1,
                                         offset + t.body_begin)) {
          return err;
        }
        out.append(tag);
        break;
      }
    }
  }
  return Error();
}

// Walks tokens as the writer does, with the same depth limit, and returns -1 when the text does
// not lex. A dollar quote at the limit counts as one literal, because the writer would have
// replaced it whole.
int CountLiterals(std::string_view q, SQLDialect dialect, int depth) {
  SQLLexer lex(q, dialect);
  int n = 0;
  while (!lex.Done()) {
    const Token t = lex.Next();
    if (t.kind == TokenKind::kError) return -1;
    if (t.kind == TokenKind::kString || t.kind == TokenKind::kNumber) ++n;
    if (t.kind == TokenKind::kDollar) {
      if (depth >= kMaxDollarDepth) {
        ++n;
        continue;
      }
      const int inner = CountLiterals(q.substr(t.body_begin, t.body_end - t.body_begin), dialect, depth + 1);
      if (inner < 0) return -1;
      n += inner;
    }
  }
  return n;
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The arguments of one Redis command line: blanks separate them, "..." and '...' quote (with
// backslash escapes); an unterminated quote runs to the end of the line.
std::vector<std::string_view> RedisArgs(std::string_view line) {
  // The views keep their surrounding quotes and point into the line, so the line must outlive
  // them. "a b" is one argument, quotes included.
  std::vector<std::string_view> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    if (line[i] == '"' || line[i] == '\'') {
      const char q = line[i++];
      while (i < line.size() && line[i] != q) i += line[i] == '\\' ? 2 : 1;
      // Steps over the closing quote. The clamp covers an open quote or a trailing backslash,
      // where the index may already be at or past the end.
      i = std::min(i + 1, line.size());
    } else {
      while (i < line.size() && !IsSpace(line[i])) ++i;
    }
    args.push_back(line.substr(start, i - start));
  }
  return args;
}

// Which arguments of a Redis command are values, by the command's shape.
enum class RedisShape { kNone, kAll, kValueAt2, kAllFrom2, kEvenFrom3, kEvenFrom2, kValueAt3, kInsert, kZAdd, kConfig,
                        kEval, kHello };

// Expects an upper-cased name, as the comparison is exact. The array size must follow the number
// of rows: too small does not compile, and too large adds rows with an empty name.
RedisShape ShapeOf(std::string_view cmd) {
  struct Row {
    std::string_view name;
    RedisShape shape;
  };
  static constexpr std::array<Row, 32> kRows = {{
      {"AUTH", RedisShape::kAll},          {"APPEND", RedisShape::kValueAt2},    {"GETSET", RedisShape::kValueAt2},
      {"LPUSHX", RedisShape::kValueAt2},   {"RPUSHX", RedisShape::kValueAt2},    {"SET", RedisShape::kValueAt2},
      {"SETNX", RedisShape::kValueAt2},    {"SISMEMBER", RedisShape::kValueAt2}, {"ZRANK", RedisShape::kValueAt2},
      {"ZREVRANK", RedisShape::kValueAt2}, {"ZSCORE", RedisShape::kValueAt2},    {"PUBLISH", RedisShape::kValueAt2},
      {"LPUSH", RedisShape::kAllFrom2},    {"RPUSH", RedisShape::kAllFrom2},     {"SADD", RedisShape::kAllFrom2},
      {"SREM", RedisShape::kAllFrom2},     {"SMISMEMBER", RedisShape::kAllFrom2}, {"PFADD", RedisShape::kAllFrom2},
      {"GEOADD", RedisShape::kAllFrom2},   {"HSET", RedisShape::kEvenFrom3},     {"HMSET", RedisShape::kEvenFrom3},
      {"HSETNX", RedisShape::kEvenFrom3},  {"MSET", RedisShape::kEvenFrom2},     {"MSETNX", RedisShape::kEvenFrom2},
      {"LSET", RedisShape::kValueAt3},     {"SETEX", RedisShape::kValueAt3},     {"PSETEX", RedisShape::kValueAt3},
      {"SETRANGE", RedisShape::kValueAt3}, {"LINSERT", RedisShape::kInsert},     {"ZADD", RedisShape::kZAdd},
      {"EVAL", RedisShape::kEval},         {"EVALSHA", RedisShape::kEval},
  }};
  if (cmd == "CONFIG") return RedisShape::kConfig;
  if (cmd == "HELLO") return RedisShape::kHello;
  for (const auto& r : kRows) {
    if (r.name == cmd) return r.shape;
  }
  return RedisShape::kNone;
}

std::string ObfuscateRedisLine(std::string_view line) {
  auto args = RedisArgs(line);
  if (args.empty()) return std::string(line);
  const std::string cmd = Upper(args[0]);
  const RedisShape shape = ShapeOf(cmd);
  if (shape == RedisShape::kNone) return std::string(line);
  // Positions count from the command itself, so 1 is normally the key and 2 the first argument
  // after it. HSET k f v hides 3, 5 and so on; MSET a 1 b 2 hides 2 and 4.
  std::vector<bool> hide(args.size(), false);
  const size_t n = args.size();
  switch (shape) {
    case RedisShape::kAll:
      for (size_t i = 1; i < n; ++i) hide[i] = true;
      break;
    case RedisShape::kValueAt2:
      if (n > 2) hide[2] = true;
      break;
    case RedisShape::kAllFrom2:
      for (size_t i = 2; i < n; ++i) hide[i] = true;
      break;
    case RedisShape::kEvenFrom3:
      for (size_t i = 3; i < n; i += 2) hide[i] = true;
      break;
    case RedisShape::kEvenFrom2:
      for (size_t i = 2; i < n; i += 2) hide[i] = true;
      break;
    case RedisShape::kValueAt3:
      if (n > 3) hide[3] = true;
      break;
    case RedisShape::kInsert:  // LINSERT key BEFORE|AFTER pivot value
      for (size_t i = 3; i < n; ++i) hide[i] = true;
      break;
    case RedisShape::kZAdd: {  // ZADD key [NX|XX|GT|LT|CH|INCR]... score member ...
      size_t i = 2;
      while (i < n) {
        const std::string opt = Upper(args[i]);
        if (opt != "NX" && opt != "XX" && opt != "GT" && opt != "LT" && opt != "CH" && opt != "INCR") break;
        ++i;
      }
      // The index stands at the first score here, and members sit one after each score. ZADD k NX
      // 1 m 2 n skips NX, then hides positions 4 and 6, giving ZADD k NX 1 ? 2 ?.
      for (i += 1; i < n; i += 2) hide[i] = true;
      break;
    }
    case RedisShape::kConfig:  // CONFIG SET parameter value [parameter value ...]
      if (n > 1 && Upper(args[1]) == "SET") {
        for (size_t i = 3; i < n; i += 2) hide[i] = true;
      }
      break;
    case RedisShape::kEval: {  // EVAL script numkeys key ... arg ...
      size_t keys = 0;
      if (n > 2) {
        for (char c : args[2]) {
          // Stopping once the count exceeds the number of arguments keeps a long digit string from
          // overflowing; by then nothing is left to hide. A count that does not start with a digit
          // gives zero keys, so everything from position 3 is hidden. EVAL s 1 k a b becomes EVAL
          // s 1 k ?.
          if (!IsDigit(c) || keys > n) break;
          keys = keys * 10 + static_cast<size_t>(c - '0');
        }
      }
      for (size_t i = 3 + keys; i < n; ++i) hide[i] = true;
      break;
    }
    case RedisShape::kHello: {  // HELLO [protover] [AUTH username password] [SETNAME name]
      for (size_t i = 1; i < n; ++i) {
        if (Upper(args[i]) == "AUTH") {
          for (size_t j = i + 1; j < n && j <= i + 2; ++j) hide[j] = true;
          break;
        }
      }
      break;
    }
    case RedisShape::kNone:
      break;
  }
  std::string out;
  // Collapsing also hides how many values there were: LPUSH k a b c becomes LPUSH k ?. The other
  // shapes keep one question mark per value. The arguments are joined with single blanks, so the
  // original spacing of a listed command is lost.
  bool hidden_run = false;
  for (size_t i = 0; i < n; ++i) {
    // Consecutive hidden values of one collapsing shape are written as one "?".
    const bool collapse = shape == RedisShape::kAll || shape == RedisShape::kAllFrom2 || shape == RedisShape::kInsert ||
                          shape == RedisShape::kEval;
    if (hide[i] && collapse && hidden_run) continue;
    if (!out.empty()) out.push_back(' ');
    if (hide[i]) {
      out.push_back('?');
      hidden_run = true;
    } else {
      out.append(args[i]);
      hidden_run = false;
    }
  }
  return out;
}

}  // namespace

// Expects the system name in lower case. An unlisted system gets the default dialect, which
// accepts backslash escapes as MySQL does but reads double quotes as identifiers and knows dollar
// quotes.
SQLDialect DialectOf(std::string_view system) {
  if (system == "mysql" || system == "mariadb") return SQLDialect::kMySQL;
  if (system == "postgresql") return SQLDialect::kPostgres;
  if (system == "sqlite") return SQLDialect::kSQLite;
  return SQLDialect::kDefault;
}

Result<std::string> ObfuscateSQL(std::string_view query, SQLDialect dialect) {
  std::string out;
  out.reserve(query.size());
  if (Error err = ObfuscateSQLInto(out, query, dialect, 0, 0)) return err;
  return out;
}

std::string ObfuscateRedis(std::string_view command) {
  std::string out;
  while (true) {
    const size_t nl = command.find('\n');
    std::string_view line = command.substr(0, nl);
    const bool cr = !line.empty() && line.back() == '\r';
    // The carriage return counts as a blank and would be lost when the arguments are rejoined, so
    // it is taken off here and written back with the newline.
    if (cr) line.remove_suffix(1);
    out += ObfuscateRedisLine(line);
    if (nl == std::string_view::npos) break;
    out += cr ? "\r\n" : "\n";
    command.remove_prefix(nl + 1);
  }
  return out;
}

std::string ObfuscateMemcached(std::string_view command) {
  // Data after the command line is dropped, not masked: set k 0 60 5 followed by a line with hello
  // leaves set k 0 60 5. The loop below also removes the carriage return.
  std::string_view line = command.substr(0, command.find('\n'));
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  return std::string(line);
}

bool IsValidJSON(std::string_view text) {
  const bool blank = std::all_of(text.begin(), text.end(), IsSpace);
  if (blank) return false;
  return nlohmann::json::accept(text.begin(), text.end());
}

// Keys, punctuation and blanks are copied byte for byte, and scalar values become the string "?".
// {"a": [1, true]} turns into {"a": ["?", "?"]}, which is valid JSON and stays the same on a
// second pass.
std::string ObfuscateJSON(std::string_view json) {
  if (!IsValidJSON(json)) return std::string(json);
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, json.size());
      size_t k = j;
      while (k < json.size() && IsSpace(json[k])) ++k;
      // In valid JSON a string followed by a colon, blanks aside, can only be a key. A string
      // value is followed by a comma, a closing bracket or the end.
      if (k < json.size() && json[k] == ':') {
        out.append(json.substr(i, j - i));  // a key
      } else {
        out.append("\"?\"");
      }
      i = j;
    } else if (c == '-' || IsDigit(c) || c == 't' || c == 'f' || c == 'n') {
      while (i < json.size() && (IsDigit(json[i]) || std::string_view("+-.eEtrufalsn").find(json[i]) != std::string_view::npos)) ++i;
      // Numbers, booleans and null are written as a quoted question mark too, since a bare one
      // would not be valid JSON.
      out.append("\"?\"");
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

namespace internal {
int SQLLiteralCount(std::string_view text, SQLDialect dialect) { return CountLiterals(text, dialect, 0); }
}  // namespace internal

}  // namespace kes::redactionprocessor::db
