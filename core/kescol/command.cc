/*
 * Builds a command tree on the CLI11 library and runs one command of it per call. The constructor
 * makes a Node for the root and for each subcommand, with the library's own help and
 * leftover-argument handling switched off. ExecuteInner then parses, picks the node to run and
 * checks unknown flags, help, version and argument counts itself, in that order, before it applies
 * the flags and calls the node's run function. The root, validate and print-config feed one shared
 * FlagSet, which their run functions read.
 */
#include "core/kescol/command.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <map>

#include "core/featuregate/registry.h"
#include "core/kescol/collector.h"

namespace kes::kescol {

void FlagSet::AddTo(CLI::App& app) {
  // The callback keeps a pointer to this FlagSet, so the set must outlive any parsing by app.
  // Taking all values lets a flag repeat: `--config=a --config=b` calls Add("config", "a") and
  // then Add("config", "b"). Without allow_extra_args(false), a vector option would also swallow
  // the words that follow its value.
  const auto add = [&](const std::string& name, const std::string& help) {
    app.add_option_function<std::vector<std::string>>(
           "--" + name,
           [this, name](const std::vector<std::string>& values) {
             for (const auto& v : values) Add(name, v);
           },
           help)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  add("config",
      "Locations to the config file(s), note that only a single location can be set per flag entry e.g. "
      "`--config=file:/path/to/first --config=file:path/to/second`.");
  add("set",
      "Set arbitrary component config property. The component has to be defined in the config file and the flag has a "
      "higher precedence. Array config properties are overridden and maps are joined. Example "
      "--set=processors.batch.timeout=2s");
  add(std::string(featuregate::kFeatureGatesFlagName), std::string(featuregate::kFeatureGatesFlagUsage));
}

namespace {

// One command of the tree: its library object, its run function and its argument rule.
struct Node {
  CLI::App* app = nullptr;
  // Set by the parser through the flag that Register binds to it.
  bool help = false;
  // Accepted positional arguments: [min, max]; max < 0 means any.
  int min_args = 0;
  int max_args = 0;
  std::function<Error(const std::vector<std::string>& args)> run;
};

class RootCommand final : public Command {
 public:
  explicit RootCommand(const CollectorSettings& set)
      : set_(set), flags_(flags(&featuregate::GlobalRegistry())), app_(set.BuildInfo.Description, set.BuildInfo.Command) {
    // The built-in help flag has to go first: it would end parsing with an exception, and Register
    // could not add its own -h,--help beside it.
    app_.set_help_flag();
    // Unmatched arguments are kept in remaining() instead of failing the parse, so that
    // ExecuteInner can word the errors.
    app_.allow_extras();
    root_ = Register(&app_, 0, -1, [this](const std::vector<std::string>&) {
      // Flags are worked into a copy, so set_ keeps the settings the command was built with.
      CollectorSettings s = set_;
      if (Error err = UpdateSettingsUsingFlags(s, *flags_)) return err;
      auto col = NewCollector(s);
      if (!col.ok()) return col.error();
      return (*col)->Run(Context::Background());
    });
    app_.add_flag("-v,--version", version_, "version for " + set.BuildInfo.Command);
    flags_->AddTo(app_);

    Sub("featuregate", "Display feature gates information",
        "Display information about available feature gates and their status", 0, 1,
        [this](const std::vector<std::string>& args) { return FeatureGateCommand(args, *out_); });
    Sub("components", "Outputs available components in this collector distribution",
        "Outputs available components in this collector distribution including their stability levels. The output "
        "format is not stable and can change between releases.",
        0, 0, [this](const std::vector<std::string>&) { return ComponentsCommand(set_, *out_); });
    CLI::App* validate = Sub("validate", "Validates the config without running the collector", "", 0, 0,
                             [this](const std::vector<std::string>&) {
                               return ValidateCommand(Context::Background(), set_, *flags_);
                             });
    // A subcommand does not pass options it doesn't know up to the root, so the flags must be
    // added here again. components lacks this call, and therefore `components --config=x` is an
    // unknown flag.
    flags_->AddTo(*validate);
    CLI::App* print = Sub(
        "print-config", "Prints the Collector's configuration in the specified mode",
        "Prints the Collector's configuration with different levels of processing:\n\n- redacted: Shows the resolved "
        "configuration with sensitive data redacted (default)\n- unredacted: Shows the resolved configuration with all "
        "sensitive data visible\n\nThe output prints in YAML by default. To print JSON use --format=json,\nhowever "
        "this is considered unstable.\n\nValidation is enabled by default, as a safety measure.\n\nAll modes are "
        "experimental, requiring the kescol.printInitialConfig feature gate.",
        0, 0, [this](const std::vector<std::string>&) {
          return ConfigPrintSubCommand(Context::Background(), set_, *flags_, print_, *out_);
        });
    print->alias("print-initial-config");
    flags_->AddTo(*print);
    print->add_option("--format", print_.format, "Output format: yaml (default), json (unstable))");
    print->add_option("--mode", print_.mode, "Operating mode: redacted (default), unredacted");
    // A flag takes a value only after an equals sign. In `--validate false` the word false is left
    // over and fails the argument count.
    print->add_flag("--validate", print_.validate, "Validation mode: true (default), false");
    Sub("help", "Help about any command", "", 0, -1, [this](const std::vector<std::string>& args) {
      CLI::App* target = &app_;
      if (!args.empty()) {
        target = nullptr;
        // The filter that accepts everything is needed because the call without one returns just
        // the subcommands that were parsed. check_name also matches aliases, such as
        // print-initial-config.
        for (auto* s : app_.get_subcommands([](const CLI::App*) { return true; })) {
          if (s->check_name(args[0])) target = s;
        }
        if (target == nullptr) return Errorf("unknown help topic {}", text::Quote(args[0]));
      }
      *out_ << target->help();
      return Error();
    });
  }

  void SetOut(std::ostream& out) override { out_ = &out; }
  void SetErr(std::ostream& err) override { err_ = &err; }

  Error Execute(const std::vector<std::string>& args) override {
    // Parse exceptions come back as errors too, so each failure is printed here, once.
    Error err = ExecuteInner(args);
    if (err) *err_ << "Error: " << err.Message() << "\n" << std::flush;
    return err;
  }

 private:
  Node* Register(CLI::App* app, int min_args, int max_args, std::function<Error(const std::vector<std::string>&)> run) {
    // The parser holds a reference to node->help, and root_ holds the raw pointer. Allocating each
    // node on its own keeps both valid while nodes_ grows.
    auto node = std::make_unique<Node>();
    node->app = app;
    node->min_args = min_args;
    node->max_args = max_args;
    node->run = std::move(run);
    app->add_flag("-h,--help", node->help, "help for " + app->get_name());
    Node* raw = node.get();
    nodes_.push_back(std::move(node));
    return raw;
  }

  CLI::App* Sub(const std::string& name, const std::string& short_help, const std::string& long_help, int min_args,
                int max_args, std::function<Error(const std::vector<std::string>&)> run) {
    CLI::App* sub = app_.add_subcommand(name, long_help.empty() ? short_help : long_help);
    sub->set_help_flag();
    sub->allow_extras();
    Register(sub, min_args, max_args, std::move(run));
    return sub;
  }

  Error ExecuteInner(const std::vector<std::string>& args) {
    // The library reads a vector from its back, so {"validate", "--config", "x"} must be handed
    // over as {"x", "--config", "validate"}.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::ParseError& e) {
      return NewError(e.what());
    }
    // The root is the choice when no subcommand was parsed. If several were, the one registered
    // last wins.
    Node* node = root_;
    for (const auto& n : nodes_) {
      if (n.get() != root_ && n->app->parsed()) node = n.get();
    }
    std::vector<std::string> rest = node->app->remaining();
    for (const auto& a : rest) {
      // A lone "-" counts as an ordinary argument. `--config=x` is reported as --config, and `-xy`
      // as shorthand 'x' in -xy.
      if (a.size() > 1 && a[0] == '-') {
        if (a.size() > 2 && a[1] == '-') return Errorf("unknown flag: {}", a.substr(0, a.find('=')));
        return Errorf("unknown shorthand flag: '{}' in {}", a[1], a);
      }
    }
    // Help comes before the count checks, so `featuregate a b --help` prints help rather than an
    // error.
    if (node->help) {
      *out_ << node->app->help();
      return Error();
    }
    if (node == root_ && version_) {
      *out_ << set_.BuildInfo.Command << " version " << set_.BuildInfo.Version << "\n";
      return Error();
    }
    // The root's max_args of -1 would let any word through, so a mistyped subcommand has to be
    // caught here.
    if (node == root_ && !rest.empty()) {
      return Errorf("unknown command {} for {}", text::Quote(rest[0]), text::Quote(set_.BuildInfo.Command));
    }
    const int n = static_cast<int>(rest.size());
    // Equal bounds mean an exact count. featuregate, with 0 to 1, goes on to the upper limit
    // below, and a max of -1 passes both checks.
    if (node->min_args == node->max_args && n != node->max_args) {
      return Errorf("accepts {} arg(s), received {}", node->max_args, n);
    }
    if (node->max_args >= 0 && n > node->max_args) {
      return Errorf("accepts at most {} arg(s), received {}", node->max_args, n);
    }
    // Help, version and rejected command lines have returned by now, so they never apply the
    // flags.
    if (Error err = flags_->Apply()) return err;
    return node->run(rest);
  }

  CollectorSettings set_;
  // Declared before app_ so that it is destroyed after it: the option callbacks in app_ point into
  // this set.
  std::shared_ptr<FlagSet> flags_;
  CLI::App app_;
  std::vector<std::unique_ptr<Node>> nodes_;
  Node* root_ = nullptr;
  bool version_ = false;
  PrintOptions print_;
  std::ostream* out_ = &std::cout;
  std::ostream* err_ = &std::cerr;
};

}  // namespace

std::unique_ptr<Command> NewCommand(const CollectorSettings& set) { return std::make_unique<RootCommand>(set); }

}  // namespace kes::kescol
