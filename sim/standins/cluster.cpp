/*
 * Builds the cluster view from faults/zarnha, with defaults for absent keys, and answers a few web
 * API calls. WebApiAnswer returns the plan's answer when there is one; otherwise it parses the
 * words into a call and matches api and method.
 */
#include "cluster.h"

#include "standin.h"

namespace standin {

ClusterView ReadClusterView() {
  auto plan = PlanKeys("zarnha");
  // Values go in ClusterView's field order; reordering either side silently mixes them up.
  return ClusterView{Get(plan, "status", "healthy"),       Get(plan, "remote_name", "zmx-peer"),
                     Get(plan, "remote_drbdip", "169.254.1.2"), Get(plan, "local_name", "zmx-local"),
                     Get(plan, "local_state", "Online"),    Get(plan, "remote_state", "Online")};
}

std::string WebApiAnswer(const std::vector<std::string> &args, const std::map<std::string, std::string> &plan,
                         int *exitCode) {
  *exitCode = 0;
  auto answer = plan.find("answer");
  // This answer overrides everything, unparsable arguments included, with exit status 0.
  if (answer != plan.end()) return answer->second;

  std::map<std::string, std::string> call;
  bool exec = false;
  for (const auto &a : args) {
    // A word before --exec or without '=' ends the call with code 101 and status 1; a repeated key
    // keeps its last value.
    if (a == "--exec") {
      exec = true;
      continue;
    }
    std::size_t eq = a.find('=');
    if (!exec || eq == std::string::npos) {
      *exitCode = 1;
      return "{\"success\":false,\"error\":{\"code\":101}}";
    }
    call[a.substr(0, eq)] = a.substr(eq + 1);
  }
  const std::string api = Get(call, "api", ""), method = Get(call, "method", "");
  if (api == "ZARN.Core.Hardware.SpectreMeltdown" && method == "get") {
    return "{\"data\":{\"enable_spectre_meltdown_mitigation\":" + Get(plan, "kpti", "true") + "},\"success\":true}";
  }
  if (api == "ZARN.Core.Hardware.SpectreMeltdown" && method == "set") {
    const std::string v = Get(call, "enable_spectre_meltdown_mitigation", "");
    // Nothing is stored, so a later get still reports the plan's kpti.
    if (v != "true" && v != "false") return "{\"success\":false,\"error\":{\"code\":120}}";
    return "{\"success\":true}";
  }
  if (api == "ZARN.Core.Upgrade" && method == "status") {
    return "{\"data\":{\"allow_upgrade\":" + Get(plan, "allow_upgrade", "true") + "},\"success\":true}";
  }
  return "{\"success\":false,\"error\":{\"code\":102}}";
}

}  // namespace standin
