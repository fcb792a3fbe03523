/*
 * Builds the exporters' User-Agent text, taking the system and processor names from the shared
 * platform constants.
 */
#include "core/exporter/exporterhelper/user_agent.h"

#include <string_view>

#include "core/base/platform.h"

namespace kes::exporterhelper {

std::string UserAgent(const component::BuildInfo& info) {
  std::string ua;
  // Reserves the exact final length; 5 is for "/", " (", "/" and ")".
  ua.reserve(info.Description.size() + info.Version.size() + platform::kOS.size() + platform::kArch.size() + 5);
  ua.append(info.Description).append("/").append(info.Version).append(" (");
  ua.append(platform::kOS).append("/").append(platform::kArch).append(")");
  return ua;
}

}  // namespace kes::exporterhelper
