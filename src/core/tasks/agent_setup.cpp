/*
 * Finds the installed agents, creates the ones the configuration and catalog allow, registers them
 * with the manager and picks a default. Each outside step goes through a replaceable seam, which
 * WithDefaults must fill before RegisterAgents runs, because the seams are called there without a
 * check. Data flows from discovered entries through a filtered id list to created instances, and
 * the default is chosen last from what the manager then holds. The manager also gets a factory per
 * agent, so later task slots use the same creation path as the shared instance.
 */
#include "core/tasks/agent_setup.h"

#include <algorithm>

#include "agent/bridge.h"
#include "agent/codex_agent.h"
#include "agent/companion_launcher.h"
#include "agent/discovery.h"
#include "agent/http_agent.h"
#include "agentcatalog/catalog.h"
#include "base/text.h"
#include "log/plain.h"
#include "product/identity.h"

namespace korvalune::core {

namespace {

constexpr std::string_view kCompanionID = "mavlin";
constexpr std::string_view kCodexID = "codex";

// Looser than the exact comparisons elsewhere here: " Codex " and "codex" are the same id.
bool SameID(std::string_view a, std::string_view b) {
  return base::EqualFoldASCII(base::TrimSpace(a), base::TrimSpace(b));
}

}  // namespace

base::Hook<base::Error()> CompanionWorkspaceOpenerHook([] {
  return agent::OpenBundledMavlinWorkspace();
});

AgentSeams WithDefaults(AgentSeams seams, std::shared_ptr<agent::SessionStore> store) {
  if (!seams.discover) seams.discover = [] { return agent::Discover(); };
  if (!seams.create) {
    // The lambda holds its own reference to the store, so the store lives as long as any copy of
    // this seam, including those kept in the manager's factories.
    seams.create = [store](const AgentInfo& info,
                           const std::string& slot) -> std::shared_ptr<agent::Agent> {
      std::shared_ptr<agent::Agent> made = CreateAgent(info);
      if (!made) return nullptr;
      ConfigureTaskSlotAgent(made.get(), made->Name(), slot, store);
      return made;
    };
  }
  if (!seams.should_ensure_companion) seams.should_ensure_companion = ShouldEnsureMavlinCompanion;
  if (!seams.ensure_companion) {
    seams.ensure_companion = [](const config::Config& cfg) { EnsurePreferredMavlinCompanion(cfg); };
  }
  if (!seams.supported) {
    seams.supported = [](std::string_view d, std::string_view id) {
      return agentcatalog::SupportedForDistribution(d, id);
    };
  }
  if (!seams.menu_order) {
    seams.menu_order = [](std::string_view d) { return agentcatalog::MenuOrderFor(d); };
  }
  return seams;
}

bool ShouldEnsureMavlinCompanionFor(std::string_view edition, const config::Config& cfg) {
  return edition == product::kEditionManaged &&
         agentcatalog::SupportedForDistribution(cfg.distribution, kCompanionID);
}

bool ShouldEnsureMavlinCompanion(const config::Config& cfg) {
  return ShouldEnsureMavlinCompanionFor(product::CurrentProduct(), cfg);
}

// The workspace is opened first, and a failure there ends the bring-up without waiting. The bridge
// is then looked up once, so wait_limit is spent only when it is not already there.
void EnsurePreferredMavlinCompanion(const config::Config& cfg, base::Duration wait_limit) {
  if (!ShouldEnsureMavlinCompanion(cfg)) return;
  if (base::Error err = CompanionWorkspaceOpenerHook()) {
    log::Printf("Mavlin workspace 自恢复未完成: %v", err);
    return;
  }
  log::Print("Mavlin workspace 已拉起");
  if (auto found = agent::FindMavlinEndpoint()) {
    log::Printf("Mavlin bridge 已可用: %s", found->endpoint);
    return;
  }
  auto waited = agent::WaitForMavlinEndpoint(wait_limit);
  if (!waited) {
    log::Printf("Mavlin companion 自恢复未完成: %v", waited.error());
    return;
  }
  log::Printf("Mavlin companion 已就绪: %s", waited->endpoint);
}

std::shared_ptr<agent::Agent> CreateAgent(const AgentInfo& info) {
  if (info.name == kCodexID) {
    return std::make_shared<agent::CodexAgent>(info.command, std::vector<std::string>{});
  }
  if (info.name == kCompanionID) {
    std::string endpoint = info.endpoint;
    std::string token = info.api_key;
    // One missing value replaces both, so endpoint and token come from the same lookup. If the
    // lookup finds nothing, an endpoint given without a token is still used; only an empty
    // endpoint ends in nullptr.
    if (endpoint.empty() || token.empty()) {
      if (auto found = agent::FindMavlinEndpoint()) {
        endpoint = found->endpoint;
        token = found->token;
      }
    }
    if (endpoint.empty()) {
      log::Print("Mavlin 本地 bridge 不可用，请先启动 Mavlin");
      return nullptr;
    }
    return agent::NewMavlinKorvaluneAgent(std::move(endpoint), std::move(token), "");
  }
  log::Printf("不支持的智能体: %s", info.name);
  return nullptr;
}

void ConfigureTaskSlotAgent(agent::Agent* instance, const std::string& name,
                            const std::string& slot_id,
                            const std::shared_ptr<agent::SessionStore>& store) {
  // The concrete type decides the binding, not the name. A null instance fails both casts and is
  // left alone.
  if (auto* http = dynamic_cast<agent::HTTPAgent*>(instance)) {
    agent::ConfigureMavlinKorvaluneHeaders(http, slot_id);
  } else if (auto* codex = dynamic_cast<agent::CodexAgent*>(instance)) {
    // The slot is part of the key so that slots don't share a stored thread: name "codex" with
    // slot "s1" gives "codex:s1".
    codex->SetSessionStoreKey(store, slot_id.empty() ? name : name + ":" + slot_id);
  }
}

std::vector<std::string> RuntimeAssociatedAgents(const std::vector<std::string>& associated) {
  std::vector<std::string> out;
  for (const std::string& id : associated) {
    if (!SameID(id, "selvane")) out.push_back(id);
  }
  return out;
}

std::vector<std::string> EnsureRuntimeAssociatedAgent(std::vector<std::string> list,
                                                      std::string_view id, bool ensure) {
  if (!ensure) return list;
  if (std::none_of(list.begin(), list.end(), [&](const std::string& e) { return SameID(e, id); })) {
    list.emplace_back(id);
  }
  return list;
}

std::string SelectDefaultAgent(const std::vector<std::string>& menu_order,
                               const std::string& configured,
                               const std::vector<AgentInfo>& discovered,
                               const std::function<bool(const std::string&)>& registered) {
  // A configured agent that is not registered is passed over here without changing the
  // configuration.
  if (!configured.empty() && registered(configured)) return configured;
  for (const std::string& id : menu_order) {
    if (registered(id)) return id;
  }
  for (const AgentInfo& info : discovered) {
    if (registered(info.name)) return info.name;
  }
  return "";
}

// The first of the two ids met in the order decides. With the order a, b, c, target b against
// current c gives true, and c against b gives false. A current id missing from the order loses to
// any listed target, and equal listed ids give true because the target is tested first.
bool ShouldPreferForDistribution(const std::vector<std::string>& menu_order,
                                 std::string_view target, std::string_view current) {
  for (const std::string& id : menu_order) {
    if (id == target) return true;
    if (id == current) return false;
  }
  return false;
}

void RegisterAgentWithFactory(agent::Manager& manager, const AgentSeams& seams,
                              const AgentInfo& info, std::shared_ptr<agent::Agent> instance) {
  // The name is copied before the instance is moved away, since the factory registration below
  // still needs it.
  const std::string name = instance->Name();
  manager.Register(name, std::move(instance));
  // The factory captures copies of the create function and the entry, so it doesn't depend on the
  // caller's seams or discovery list staying alive. An instance without a name is turned into
  // nullptr.
  manager.RegisterFactory(name, [create = seams.create, info](const std::string& slot) {
    std::shared_ptr<agent::Agent> made = create(info, slot);
    return made && !made->Name().empty() ? made : nullptr;
  });
}

void RegisterAgents(const config::Config& cfg, const AgentSeams& seams, agent::Manager& manager) {
  const std::vector<AgentInfo> discovered = seams.discover();
  std::string names;  // as a list prints: "[a b]"
  for (const AgentInfo& info : discovered) names += (names.empty() ? "" : " ") + info.name;
  log::Printf("发现 %d 个智能体: [%s]", discovered.size(), names);

  std::vector<std::string> ids = RuntimeAssociatedAgents(cfg.agents.associated);
  // Also reached when the configured list held only "selvane", as the filter leaves it empty.
  if (ids.empty()) {
    for (const AgentInfo& info : discovered) {
      if (seams.supported(cfg.distribution, info.name)) ids.push_back(info.name);
    }
  }
  // Must follow the fallback above: added earlier, the companion would make the list non-empty and
  // the other discovered agents would not be taken.
  ids = EnsureRuntimeAssociatedAgent(std::move(ids), kCompanionID,
                                     seams.should_ensure_companion(cfg));

  for (const std::string& id : ids) {
    // Checked for each id again because configured entries and the appended companion have not
    // passed the catalog filter.
    if (!seams.supported(cfg.distribution, id)) {
      log::Printf("跳过注册当前发行版不支持的智能体: %s", id);
      continue;
    }
    auto found = std::find_if(discovered.begin(), discovered.end(),
                              [&](const AgentInfo& info) { return info.name == id; });
    // An id without a discovered entry is skipped without a log line, as there is nothing to
    // create it from.
    if (found == discovered.end()) continue;
    std::shared_ptr<agent::Agent> made = seams.create(*found, "");
    if (!made || made->Name().empty()) {
      log::Printf("跳过注册智能体: %s（当前环境不可通信）", id);
      continue;
    }
    const std::string name = made->Name();
    RegisterAgentWithFactory(manager, seams, *found, std::move(made));
    log::Printf("注册智能体: %s (type=%s)", name, found->type);
  }

  // Runs after the registration loop because the choice asks the manager which agents it has. When
  // nothing is chosen, the manager's default is not touched.
  const std::string chosen =
      SelectDefaultAgent(seams.menu_order(cfg.distribution), cfg.default_agent, discovered,
                         [&](const std::string& name) { return manager.HasAgent(name); });
  if (!chosen.empty()) {
    manager.SetDefault(chosen);
    log::Printf("默认智能体: %s", chosen);
  }
}

}  // namespace korvalune::core
