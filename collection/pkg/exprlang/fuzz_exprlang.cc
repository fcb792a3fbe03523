// libFuzzer target: parses, compiles (with and without the boolean option, with the env rewrite)
// and runs arbitrary expressions on an environment with texts, numbers, a nested map, a list and a
// function. Any input must give a program or an error; a program must run to a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collection/pkg/exprlang/exprlang.h"

namespace {

const kes::exprlang::MapEnvironment& Env() {
  using kes::exprlang::Value;
  static const auto* env = [] {
    auto* e = new kes::exprlang::MapEnvironment();
    auto& v = e->vars();
    v["body"] = Value::String("GET /index.html 200");
    v["$"] = v["body"];
    v["n"] = Value::Int(7);
    v["f"] = Value::Float(-0.5);
    v["attributes"] = Value::OfMap(kes::exprlang::Map{
        {"logtag", Value::String("F")},
        {"list", Value::OfList(kes::exprlang::List{Value::Int(1), Value::String("a"), Value()})},
        {"inner", Value::OfMap(kes::exprlang::Map{{"k", Value::Bool(true)}})}});
    v["os_env_func"] = Value::OfFunction([](std::span<const Value> a) -> kes::Result<Value> {
      if (a.size() != 1 || !a[0].IsString()) return kes::NewError("env expects one text");
      return Value::String("value-of-" + a[0].AsString());
    });
    return e;
  }();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto rewrite = kes::exprlang::Patch([](kes::exprlang::Node& n) {
    if (n.kind == kes::exprlang::NodeKind::kCall && n.name == "env") n.name = "os_env_func";
  });
  auto plain = kes::exprlang::Compile(in, {rewrite});
  auto boolean = kes::exprlang::Compile(in, {rewrite, kes::exprlang::AsBool()});
  // The boolean option only ever refuses more.
  if (boolean.ok() && !plain.ok()) __builtin_trap();
  if (plain.ok()) {
    auto r = plain->Run(Env());
    if (r.ok()) (void)kes::exprlang::FormatValue(*r);
  }
  if (boolean.ok()) {
    auto r = boolean->Run(Env());
    if (r.ok() && !r->IsBool()) __builtin_trap();
  }
  return 0;
}
