/*
 * Renders log entries as text: either one JSON object per entry, or a tab-separated console line
 * that ends in a JSON object of fields. Fields write themselves through an object writer and a
 * list writer, which append to one string owned by the caller and create each other for nested
 * data. The encoder keeps context fields already encoded, as a fragment without braces, and each
 * entry works on a copy of it, so encoding an entry leaves the encoder unchanged. A writer knows
 * only whether it has written something itself, so one opened on a buffer that already holds
 * members must be told so before its first write.
 */
#include "core/log/encoder.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "core/base/text.h"

namespace kes::log {

namespace {

// Appends s as a quoted JSON string that stays valid for any input bytes. Empty text gives just
// the two quotes.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and take
    // the ASCII branch below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when valid, otherwise one replacement character per byte.
    size_t len = (c >= 0xf0) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc0) ? 2 : 0;
    // A stray continuation byte (0x80 to 0xbf) has len 0 and is replaced. The bounds test also
    // sends a sequence cut off by the end of the text to replacement: a final e2 82 needs three
    // bytes, so both bytes are replaced one by one.
    if (len != 0 && i + len <= s.size() && text::ValidUTF8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\\ufffd");
      // Moving on by a single byte lets the next one be judged afresh: c3 41 gives a replacement
      // character followed by A.
      ++i;
    }
  }
  out.push_back('"');
}

// JSON has no literals for NaN and the infinities, so these are written as strings; a reader of a
// float key must accept both a number and a string.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("\"NaN\"");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
  } else {
    out.append(text::FormatFloatF(v));
  }
}

void AppendValue(std::string& out, const Value& v);

// Picks the branch at compile time from the alternative held, and calls itself for lists and maps,
// so recursion is as deep as the value's nesting.
void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, Value::List>) {
          out.push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            AppendValue(out, x[i]);
          }
          out.push_back(']');
        } else {
          // Only Map is left here, because each other alternative has its own branch. An
          // alternative added to Value::Storage would land here too and needs a branch of its own.
          // Entries keep their order, and repeated keys are all written.
          out.push_back('{');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            AppendJSONString(out, x[i].first);
            out.push_back(':');
            AppendValue(out, x[i].second);
          }
          out.push_back('}');
        }
      },
      v.storage());
}

// Writes "key":value pairs, comma separated, into a buffer it does not own.
class JSONObjectWriter : public ObjectEncoder {
 public:
  // Keeps only the pointer, so the string must outlive the writer. A new writer assumes it stands
  // at the start of an object and puts no comma before its first key.
  JSONObjectWriter(std::string* out, bool durations_as_text) : out_(out), durations_as_text_(durations_as_text) {}

  void AddBool(std::string_view key, bool v) override {
    Key(key);
    out_->append(v ? "true" : "false");
  }
  void AddInt64(std::string_view key, int64_t v) override {
    Key(key);
    fmt::format_to(std::back_inserter(*out_), "{}", v);
  }
  void AddUint64(std::string_view key, uint64_t v) override {
    Key(key);
    fmt::format_to(std::back_inserter(*out_), "{}", v);
  }
  void AddFloat64(std::string_view key, double v) override {
    Key(key);
    AppendFloat(*out_, v);
  }
  void AddString(std::string_view key, std::string_view v) override {
    Key(key);
    AppendJSONString(*out_, v);
  }
  void AddByteString(std::string_view key, std::string_view v) override { AddString(key, v); }
  void AddDuration(std::string_view key, std::chrono::nanoseconds v) override {
    Key(key);
    // 1.5 s is 1500000000 ns; it goes out either as quoted text or as the number 1500000000 / 1e9
    // = 1.5.
    if (durations_as_text_) {
      AppendJSONString(*out_, text::FormatDuration(v));
    } else {
      AppendFloat(*out_, static_cast<double>(v.count()) / 1e9);
    }
  }
  void AddValue(std::string_view key, const Value& v) override {
    Key(key);
    AppendValue(*out_, v);
  }
  Error AddArray(std::string_view key, const ArrayMarshaler& v) override;
  Error AddObject(std::string_view key, const ObjectMarshaler& v) override {
    Key(key);
    out_->push_back('{');
    // The nested writer has its own started_ flag, so its first key gets no comma, while Key has
    // already marked this writer as started.
    JSONObjectWriter nested(out_, durations_as_text_);
    Error err = v.MarshalLogObject(nested);
    // The brace is closed even when marshaling failed, which keeps the surrounding JSON balanced.
    // Members written before the failure stay in the output.
    out_->push_back('}');
    return err;
  }

  // A value that is already JSON text.
  void AddRaw(std::string_view key, std::string_view raw) {
    Key(key);
    // raw is neither quoted nor checked, so it must be one complete JSON value.
    out_->append(raw);
  }
  // Continue after content that is already in the buffer.
  void SetStarted(bool started) { started_ = started; }

 protected:
  // Starts each member; exactly one value must follow the call. Duplicate keys are not detected,
  // so adding a key twice writes it twice.
  void Key(std::string_view key) {
    if (started_) out_->push_back(',');
    started_ = true;
    AppendJSONString(*out_, key);
    out_->push_back(':');
  }

  std::string* out_;
  bool durations_as_text_;
  bool started_ = false;
};

// Writes list elements the way JSONObjectWriter writes members, with Sep in place of Key. The
// caller writes the outer brackets.
class JSONArrayWriter final : public ArrayEncoder {
 public:
  JSONArrayWriter(std::string* out, bool durations_as_text) : out_(out), durations_as_text_(durations_as_text) {}
  void AppendBool(bool v) override {
    Sep();
    out_->append(v ? "true" : "false");
  }
  void AppendInt64(int64_t v) override {
    Sep();
    fmt::format_to(std::back_inserter(*out_), "{}", v);
  }
  void AppendUint64(uint64_t v) override {
    Sep();
    fmt::format_to(std::back_inserter(*out_), "{}", v);
  }
  void AppendFloat64(double v) override {
    Sep();
    AppendFloat(*out_, v);
  }
  void AppendString(std::string_view v) override {
    Sep();
    AppendJSONString(*out_, v);
  }
  void AppendByteString(std::string_view v) override { AppendString(v); }
  void AppendValue(const Value& v) override {
    Sep();
    AppendValue(*out_, v);
  }
  Error AppendObject(const ObjectMarshaler& v) override {
    Sep();
    out_->push_back('{');
    JSONObjectWriter nested(out_, durations_as_text_);
    Error err = v.MarshalLogObject(nested);
    out_->push_back('}');
    return err;
  }
  // In [[1,2],[3]] the comma between the inner lists comes from this writer's flag; each inner
  // list gets a new writer and so starts without one. As with objects, the bracket is closed on
  // failure too.
  Error AppendArray(const ArrayMarshaler& v) override {
    Sep();
    out_->push_back('[');
    JSONArrayWriter nested(out_, durations_as_text_);
    Error err = v.MarshalLogArray(nested);
    out_->push_back(']');
    return err;
  }

 private:
  void Sep() {
    if (started_) out_->push_back(',');
    started_ = true;
  }
  // The one-argument member AppendValue hides the namespace function of the same name inside this
  // class. This overload makes the two-argument call resolve, and its qualified name avoids
  // calling itself.
  static void AppendValue(std::string& out, const Value& v) { ::kes::log::AppendValue(out, v); }

  std::string* out_;
  // Lists take no durations directly; the flag is only handed on to objects and lists nested in
  // this one.
  bool durations_as_text_;
  bool started_ = false;
};

// Defined here, not in the class, because it needs the complete JSONArrayWriter, which itself uses
// JSONObjectWriter.
Error JSONObjectWriter::AddArray(std::string_view key, const ArrayMarshaler& v) {
  Key(key);
  out_->push_back('[');
  JSONArrayWriter arr(out_, durations_as_text_);
  Error err = v.MarshalLogArray(arr);
  out_->push_back(']');
  return err;
}

// Returns the time without quotes. The epoch encodings give a bare number and ignore local_time;
// the others give a calendar date and time with a zone suffix.
std::string FormatTime(std::chrono::system_clock::time_point t, const EncoderConfig& cfg) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  switch (cfg.time_encoding) {
    case TimeEncoding::kEpoch:
      // A double holds integers exactly only up to 2^53, about 9.0e15, while present-day
      // nanosecond counts are above 1e18, so the lowest digits are rounded. kEpochNanos stays
      // exact.
      return text::FormatFloatF(static_cast<double>(ns) / 1e9);
    case TimeEncoding::kEpochMillis:
      return text::FormatFloatF(static_cast<double>(ns) / 1e6);
    case TimeEncoding::kEpochNanos:
      return std::to_string(ns);
    default:
      break;
  }
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. For ns =
  // -1, secs 0 and frac -1 become secs -1 and frac 999999999, which is 23:59:59.999999999 on the
  // last day of 1969.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The _r functions fill the local tm instead of a static buffer that threads would share.
  if (cfg.local_time) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Seconds east of UTC, 0 after gmtime_r. A local zone whose offset is 0 is therefore also
  // written as Z.
  long off = tm.tm_gmtoff;
  if (cfg.time_encoding == TimeEncoding::kISO8601) {
    // Cuts to milliseconds without rounding: 1999999 ns gives .001.
    out += fmt::format(".{:03d}", frac / 1000000);
    if (off == 0) {
      out.push_back('Z');
    } else {
      // The sign is written apart from the digits, so both parts are computed from the absolute
      // value: -12600 s gives -0330.
      out += fmt::format("{}{:02d}{:02d}", off < 0 ? '-' : '+', std::abs(off) / 3600, (std::abs(off) % 3600) / 60);
    }
  } else {
    if (frac != 0) {
      // Padding to nine digits must come before trimming: 5000 ns becomes 000005000 and then
      // .000005. The outer test leaves out the dot when the fraction is zero.
      std::string f = fmt::format("{:09d}", frac);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    if (off == 0) {
      out.push_back('Z');
    } else {
      out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::abs(off) / 3600, (std::abs(off) % 3600) / 60);
    }
  }
  return out;
}

std::string_view LevelText(Level l, const EncoderConfig& cfg) {
  return cfg.level_encoding == LevelEncoding::kCapital ? LevelCapitalString(l) : LevelString(l);
}

// Must name exactly the encodings for which FormatTime returns a number, since it decides whether
// the time is quoted. It also influences how durations are written.
bool IsNumericTime(const EncoderConfig& cfg) {
  return cfg.time_encoding == TimeEncoding::kEpoch || cfg.time_encoding == TimeEncoding::kEpochMillis ||
         cfg.time_encoding == TimeEncoding::kEpochNanos;
}

// Holds the encoded context fields ("k":v,...) that With added.
class JSONEncoder final : public Encoder {
 public:
  JSONEncoder(EncoderConfig cfg, bool console) : cfg_(std::move(cfg)), console_(console), writer_(&ctx_, DurationsAsText()) {}
  // Written by hand because a copied writer_ would still point at the other encoder's ctx_. The
  // new writer appends to this object's own copy, so later additions to either encoder don't reach
  // the other.
  JSONEncoder(const JSONEncoder& o) : Encoder(), cfg_(o.cfg_), console_(o.console_), ctx_(o.ctx_), writer_(&ctx_, DurationsAsText()) {
    // With inherited context such as "a":1 the next field needs a comma first, which a new writer
    // would leave out.
    writer_.SetStarted(!ctx_.empty());
  }

  // The Add methods write into ctx_, not into a single entry: what is added here appears in every
  // later entry of this encoder and in clones made afterwards.
  void AddBool(std::string_view key, bool v) override { writer_.AddBool(key, v); }
  void AddInt64(std::string_view key, int64_t v) override { writer_.AddInt64(key, v); }
  void AddUint64(std::string_view key, uint64_t v) override { writer_.AddUint64(key, v); }
  void AddFloat64(std::string_view key, double v) override { writer_.AddFloat64(key, v); }
  void AddString(std::string_view key, std::string_view v) override { writer_.AddString(key, v); }
  void AddByteString(std::string_view key, std::string_view v) override { writer_.AddByteString(key, v); }
  void AddDuration(std::string_view key, std::chrono::nanoseconds v) override { writer_.AddDuration(key, v); }
  void AddValue(std::string_view key, const Value& v) override { writer_.AddValue(key, v); }
  Error AddArray(std::string_view key, const ArrayMarshaler& v) override { return writer_.AddArray(key, v); }
  Error AddObject(std::string_view key, const ObjectMarshaler& v) override { return writer_.AddObject(key, v); }

  std::unique_ptr<Encoder> Clone() const override { return std::make_unique<JSONEncoder>(*this); }

  std::string EncodeEntry(const Entry& e, std::span<const Field> fields) const override {
    return console_ ? EncodeConsole(e, fields) : EncodeJSON(e, fields);
  }

 private:
  // Durations are numbers only in JSON output with an epoch time encoding; console output always
  // has them as text.
  bool DurationsAsText() const { return console_ || !IsNumericTime(cfg_); }

  // The context fields and the entry's fields, comma separated, without braces.
  std::string FieldsText(std::span<const Field> fields) const {
    std::string body = ctx_;
    JSONObjectWriter w(&body, DurationsAsText());
    // With context "a":1 and a field b = 2 the result is "a":1,"b":2. If there is no context and
    // no field writes anything, the result is empty, which both callers take as no fields.
    w.SetStarted(!body.empty());
    for (const auto& f : fields) f.AddTo(w);
    return body;
  }

  std::string EncodeJSON(const Entry& e, std::span<const Field> fields) const {
    std::string out;
    out.reserve(128 + ctx_.size());
    out.push_back('{');
    JSONObjectWriter w(&out, DurationsAsText());
    if (!cfg_.level_key.empty()) w.AddString(cfg_.level_key, LevelText(e.level, cfg_));
    if (!cfg_.time_key.empty()) {
      std::string t = FormatTime(e.time, cfg_);
      // Epoch times go in raw so that they stay JSON numbers; calendar times need quotes.
      if (IsNumericTime(cfg_)) {
        w.AddRaw(cfg_.time_key, t);
      } else {
        w.AddString(cfg_.time_key, t);
      }
    }
    if (!cfg_.name_key.empty() && !e.logger_name.empty()) w.AddString(cfg_.name_key, e.logger_name);
    if (e.caller.defined) {
      if (!cfg_.caller_key.empty()) w.AddString(cfg_.caller_key, e.caller.TrimmedPath());
      if (!cfg_.function_key.empty()) w.AddString(cfg_.function_key, e.caller.function);
    }
    if (!cfg_.message_key.empty()) w.AddString(cfg_.message_key, e.message);
    std::string body = FieldsText(fields);
    if (!body.empty()) {
      // A size above 1 means that something follows the opening brace. When every header part is
      // left out, the body comes directly after the brace, without a comma.
      if (out.size() > 1) out.push_back(',');
      out.append(body);
    }
    if (!e.stack.empty() && !cfg_.stacktrace_key.empty()) {
      // The body was appended behind w's back, so w may still believe the object is empty. A new
      // writer takes its state from the buffer instead.
      JSONObjectWriter tail(&out, DurationsAsText());
      tail.SetStarted(out.size() > 1);
      tail.AddString(cfg_.stacktrace_key, e.stack);
    }
    out.push_back('}');
    out.append(cfg_.line_ending);
    return out;
  }

  std::string EncodeConsole(const Entry& e, std::span<const Field> fields) const {
    std::string out;
    // Adds a tab only once there is output, so a part that is left out leaves no leading tab.
    auto sep = [&] {
      if (!out.empty()) out.push_back('\t');
    };
    if (!cfg_.time_key.empty()) {
      sep();
      out.append(FormatTime(e.time, cfg_));
    }
    if (!cfg_.level_key.empty()) {
      sep();
      out.append(LevelText(e.level, cfg_));
    }
    if (!cfg_.name_key.empty() && !e.logger_name.empty()) {
      sep();
      out.append(e.logger_name);
    }
    if (e.caller.defined) {
      if (!cfg_.caller_key.empty()) {
        sep();
        out.append(e.caller.TrimmedPath());
      }
      if (!cfg_.function_key.empty()) {
        sep();
        out.append(e.caller.function);
      }
    }
    if (!cfg_.message_key.empty()) {
      sep();
      out.append(e.message);
    }
    std::string body = FieldsText(fields);
    if (!body.empty()) {
      sep();
      out.push_back('{');
      out.append(body);
      out.push_back('}');
    }
    if (!e.stack.empty() && !cfg_.stacktrace_key.empty()) {
      // The stack starts on its own line and keeps its line breaks, whereas the JSON form escapes
      // them into one string.
      out.push_back('\n');
      out.append(e.stack);
    }
    out.append(cfg_.line_ending);
    return out;
  }

  EncoderConfig cfg_;
  bool console_;
  std::string ctx_;
  // Points at ctx_ of this same object. Its initializer reads cfg_ and console_ through
  // DurationsAsText, so it must stay declared after them.
  JSONObjectWriter writer_;
};

}  // namespace

// Epoch times also make the JSON encoder write durations as numbers of seconds.
EncoderConfig ProductionEncoderConfig() {
  EncoderConfig c;
  c.time_encoding = TimeEncoding::kEpoch;
  return c;
}

// function_key stays empty, so function names are left out. ISO 8601 times also mean that
// durations are written as text.
EncoderConfig DevelopmentEncoderConfig() {
  EncoderConfig c;
  c.message_key = "M";
  c.level_key = "L";
  c.time_key = "T";
  c.name_key = "N";
  c.caller_key = "C";
  c.stacktrace_key = "S";
  c.time_encoding = TimeEncoding::kISO8601;
  c.level_encoding = LevelEncoding::kCapital;
  return c;
}

// Both factories build the same class; the flag selects the layout and, for the console, forces
// durations to text.
std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig cfg) { return std::make_unique<JSONEncoder>(std::move(cfg), false); }
std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig cfg) { return std::make_unique<JSONEncoder>(std::move(cfg), true); }

}  // namespace kes::log
