/*
 * Turns the configuration and one discovery run into registered agents and a default.
 * RegisterAgents passes the discovered list to AgentIdsToRegister, creates an agent for each id
 * that is both supported and discovered, and hands it to the manager with a factory for further
 * slots. SelectDefaultAgent runs last because it asks the manager which agents were really
 * registered.
 */
#include "core/agent_setup.h"

#include <algorithm>

#include "agentcatalog/catalog.h"
#include "base/text.h"
#include "log/plain.h"

namespace korvalune::core {

namespace {

constexpr const char* kCompanionID = "mavlin";

bool Contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::vector<std::string> AgentIdsToRegister(const config::Config& cfg,
                                            const std::vector<AgentInfo>& discovered,
                                            bool ensure_companion) {
  std::vector<std::string> ids;
  for (const std::string& raw : cfg.agents.associated) {
    // Normalised before the repeat check, so " Foo" and "foo" give one id. Distribution support is
    // not checked here; RegisterAgents does that.
    std::string id = agentcatalog::NormalizeName(raw);
    if (!id.empty() && !Contains(ids, id)) ids.push_back(std::move(id));
  }
  // A list holding only blank names also ends up here.
  if (ids.empty()) {
    for (const AgentInfo& info : discovered) {
      if (agentcatalog::SupportedForDistribution(cfg.distribution, info.Name) &&
          !Contains(ids, info.Name)) {
        ids.push_back(info.Name);
      }
    }
  }
  // Being added does not ensure registration: the companion still needs distribution support and a
  // discovered entry in RegisterAgents.
  if (ensure_companion && !Contains(ids, kCompanionID)) ids.push_back(kCompanionID);
  return ids;
}

std::string SelectDefaultAgent(const std::string& distribution, const std::string& configured,
                               const std::vector<AgentInfo>& discovered,
                               const std::function<bool(const std::string&)>& registered) {
  // The configured name is looked up as written, without normalising.
  if (!configured.empty() && registered(configured)) return configured;
  for (const std::string& id : agentcatalog::MenuOrderFor(distribution)) {
    if (registered(id)) return id;
  }
  for (const AgentInfo& info : discovered) {
    if (registered(info.Name)) return info.Name;
  }
  return "";
}

void RegisterAgents(const config::Config& cfg, const AgentSeams& seams, agent::Manager& manager) {
  std::vector<AgentInfo> discovered;
  // Without this seam the list stays empty and nothing gets registered, even associated agents, as
  // each id needs a discovered entry below.
  if (seams.discover) discovered = seams.discover();
  std::string names;  // as a list prints: "[a b]"
  for (const AgentInfo& info : discovered) names += (names.empty() ? "" : " ") + info.Name;
  log::Printf("发现 %d 个智能体: [%s]", discovered.size(), names);

  const bool ensure = seams.should_ensure_companion && seams.should_ensure_companion(cfg);
  for (const std::string& id : AgentIdsToRegister(cfg, discovered, ensure)) {
    if (!agentcatalog::SupportedForDistribution(cfg.distribution, id)) {
      log::Printf("跳过注册当前发行版不支持的智能体: %s", id);
      continue;
    }
    auto found = std::find_if(discovered.begin(), discovered.end(),
                              [&](const AgentInfo& info) { return info.Name == id; });
    // An associated agent that was not discovered is dropped without a log line.
    if (found == discovered.end()) continue;
    std::shared_ptr<agent::Agent> made = seams.create ? seams.create(*found, "") : nullptr;
    if (!made || made->Name().empty()) {
      log::Printf("跳过注册智能体: %s（当前环境不可通信）", id);
      continue;
    }
    // The agent's own name is the key from here on, and it may differ from `id`. It is copied out
    // before `made` is moved away.
    const std::string name = made->Name();
    manager.Register(name, std::move(made));
    // The factory captures copies of the seam and the entry because `discovered` ends with this
    // function while the manager may keep the factory.
    manager.RegisterFactory(name, [create = seams.create, info = *found](const std::string& slot) {
      return create ? create(info, slot) : nullptr;
    });
    log::Printf("注册智能体: %s (type=%s)", name, found->Type);
  }

  const std::string chosen =
      SelectDefaultAgent(cfg.distribution, cfg.default_agent, discovered,
                         [&](const std::string& name) { return manager.HasAgent(name); });
  // With nothing registered, the manager's default is left untouched.
  if (!chosen.empty()) {
    manager.SetDefault(chosen);
    log::Printf("默认智能体: %s", chosen);
  }
}

}  // namespace korvalune::core
