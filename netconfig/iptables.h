// The iptables command line and the commands that read or change the table
// beyond appending a rule.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "netconfig/iptables_rule.h"

namespace kez {

// Parse errors are the messages the applet prints with status 2.
Result<IptablesCommand> parseIptables(const Args& args);
// "anywhere" and "0.0.0.0/0" are no network; an address alone is /32.
Result<std::optional<IptablesNetwork>> parseIptablesNetwork(std::string_view text);
Result<uint16_t> parseIptablesPort(std::string_view text);

Result<std::vector<NftRuleRecord>> getIptablesRules();
Result<IptablesPolicies> getIptablesPolicies();
Error listIptables(const IptablesCommand& command);
// The first rule of the chain whose text is the command's, or the
// command's rule number counting unmanaged rules too.
Error deleteIptablesRule(const IptablesCommand& command);
// Every rule of the chain, or of the whole table when chain is empty.
Error flushIptablesRules(std::string_view chain);
Error deleteIptablesHandle(std::string_view chain, uint64_t handle);
Error setIptablesPolicy(std::string_view chain, std::string_view policy);

}  // namespace kez
