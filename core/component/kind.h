// The five component kinds.
#pragma once

#include <compare>
#include <string_view>

namespace kes::component {

// Holds a view, not a copy, so text given to the constructor must outlive the kind; the constants
// below use string literals, which do.
class Kind {
 public:
  constexpr Kind() = default;
  constexpr explicit Kind(std::string_view name) : name_(name) {}

  // "Receiver", "Processor", "Exporter", "Extension" or "Connector".
  constexpr std::string_view String() const { return name_; }

  friend constexpr bool operator==(const Kind& a, const Kind& b) { return a.name_ == b.name_; }
  // Orders by the name's bytes, not by declaration: Connector, Exporter, Extension, Processor,
  // Receiver.
  friend constexpr auto operator<=>(const Kind& a, const Kind& b) { return a.name_ <=> b.name_; }

 private:
  std::string_view name_;
};

inline constexpr Kind KindReceiver{"Receiver"};
inline constexpr Kind KindProcessor{"Processor"};
inline constexpr Kind KindExporter{"Exporter"};
inline constexpr Kind KindExtension{"Extension"};
inline constexpr Kind KindConnector{"Connector"};

}  // namespace kes::component
