#include "agent/session_store.h"

#include <limits>

#include "base/file.h"
#include "config/paths.h"
#include "log/plain.h"

namespace korvalune::agent {

namespace {

using base::Json;

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Every slot keeps its last reply, so the file may grow far beyond a settings file.
constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

// Typed member reads with the rules of the file: a missing or null member keeps the default,
// a member of another type fails the whole decoding.
bool ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadInt(const Json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  return false;
}

bool ReadBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Time stamps are RFC 3339 text. Years our nanosecond clock cannot hold (Go's zero time
// "0001-01-01T00:00:00Z" among them) read as the zero time.
bool ReadTime(const Json& obj, const char* key, base::WallTime& out) {
  std::string text;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  text = it->get<std::string>();
  if (text.size() >= 4) {
    int year = 0;
    bool digits = true;
    for (int i = 0; i < 4; ++i) {
      if (text[i] < '0' || text[i] > '9') digits = false;
      year = year * 10 + (text[i] - '0');
    }
    if (digits && (year < 1678 || year > 2261)) {
      // Still has to be well-formed to be accepted.
      std::string probe = text;
      probe.replace(0, 4, "2000");
      if (!base::ParseRFC3339(probe)) return false;
      out = kZeroTime;
      return true;
    }
  }
  const auto t = base::ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

bool DecodeSessionData(const Json& v, SessionData& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return ReadString(v, "session_id", out.session_id) && ReadInt(v, "turns", out.turns);
}

bool DecodeSessionMap(const Json& v, std::map<std::string, SessionData, std::less<>>& out) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    SessionData data;
    if (!DecodeSessionData(it.value(), data)) return false;
    out[it.key()] = std::move(data);
  }
  return true;
}

bool DecodeSlot(const Json& v, TaskSlotData& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return ReadString(v, "id", out.id) && ReadString(v, "agent", out.agent) &&
         ReadString(v, "title", out.title) && ReadString(v, "status", out.status) &&
         ReadString(v, "last_response", out.last_response) && ReadInt(v, "turns", out.turns) &&
         ReadTime(v, "created_at", out.created_at) && ReadTime(v, "updated_at", out.updated_at) &&
         ReadBool(v, "archived", out.archived);
}

struct DecodedFile {
  bool has_sessions = false;
  std::map<std::string, SessionData, std::less<>> sessions;
  bool has_slots = false;
  std::vector<TaskSlotData> slots;
  std::string active;
  std::string active_fallback;
};

// The current form; false when any member has the wrong type.
bool DecodeCurrent(const Json& doc, DecodedFile& out) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  if (auto it = doc.find("agent_sessions"); it != doc.end() && !it->is_null()) {
    if (!DecodeSessionMap(*it, out.sessions)) return false;
    out.has_sessions = true;
  }
  if (auto it = doc.find("task_slots"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const Json& item : *it) {
      TaskSlotData slot;
      if (!DecodeSlot(item, slot)) return false;
      out.slots.push_back(std::move(slot));
    }
    out.has_slots = true;
  }
  return ReadString(doc, "active_task_slot", out.active) &&
         ReadString(doc, "active_task_slot_id", out.active_fallback);
}

std::string FormatStoredTime(base::WallTime t) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  return base::FormatTime(t, base::kRFC3339Nano, false);
}

}  // namespace

SessionStore::SessionStore(std::filesystem::path path) : path_(std::move(path)) {
  base::MutexLock lock(mu_);  // nobody else sees the store yet: for the analysis
  Load();
}

std::shared_ptr<SessionStore> SessionStore::New() {
  // Without a known home the file is relative to the working directory.
  const std::filesystem::path home = config::ConfigHome().value_or(std::filesystem::path());
  return std::make_shared<SessionStore>(home / "sessions.json");
}

std::optional<SessionData> SessionStore::Get(std::string_view key) const {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionStore::Save(const std::string& key, SessionData data) {
  base::MutexLock lock(mu_);
  sessions_[key] = std::move(data);
  PersistLocked();
}

void SessionStore::Delete(std::string_view key) {
  base::MutexLock lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) sessions_.erase(it);
  PersistLocked();
}

std::pair<std::vector<TaskSlotData>, std::string> SessionStore::LoadTaskSlots() const {
  base::MutexLock lock(mu_);
  return {task_slots_, active_task_slot_id_};
}

void SessionStore::SaveTaskSlots(std::string active_slot_id, std::vector<TaskSlotData> slots) {
  base::MutexLock lock(mu_);
  active_task_slot_id_ = std::move(active_slot_id);
  task_slots_ = std::move(slots);
  PersistLocked();
}

void SessionStore::Load() {
  base::RemoveStaleTemporaryFiles(path_);
  auto data = base::ReadFile(path_, kMaxFileSize);
  if (!data) {
    if (!base::Is(data.error(), base::ErrNotExist())) {
      // Perhaps a passing condition, perhaps a file the user put there: either way never
      // replace slots that could not be read with an empty store.
      keep_file_ = true;
      log::Printf("sessions: cannot read %s; changes are kept in memory only: %v", path_.string(),
                  data.error());
    }
    return;
  }
  auto doc = base::DecodeJSON(*data);
  if (!doc) return;

  // One bad member anywhere discards the whole file: the store starts empty and the next
  // change replaces the file.
  DecodedFile file;
  if (DecodeCurrent(*doc, file) && (file.has_sessions || file.has_slots || !file.active.empty() ||
                                    !file.active_fallback.empty())) {
    sessions_ = std::move(file.sessions);
    task_slots_ = std::move(file.slots);
    active_task_slot_id_ = file.active.empty() ? file.active_fallback : file.active;
    return;
  }
  // The older form: the whole file is the map of conversations.
  std::map<std::string, SessionData, std::less<>> legacy;
  if (DecodeSessionMap(*doc, legacy)) sessions_ = std::move(legacy);
}

std::string SessionStore::Encode(const std::map<std::string, SessionData, std::less<>>& sessions,
                                 const std::vector<TaskSlotData>& slots, std::string_view active) {
  Json doc = Json::object();
  if (!sessions.empty()) {
    Json map = Json::object();
    // Appended, not looked up: the keys of a std::map are unique and in byte order.
    Json::object_t::Container& members = map.get_ref<Json::object_t&>();
    members.reserve(sessions.size());
    for (const auto& [key, data] : sessions) {
      Json rec = Json::object();
      rec["session_id"] = data.session_id;
      rec["turns"] = data.turns;
      members.emplace_back(key, std::move(rec));
    }
    doc["agent_sessions"] = std::move(map);
  }
  if (!slots.empty()) {
    Json list = Json::array();
    for (const TaskSlotData& s : slots) {
      Json rec = Json::object();
      rec["id"] = s.id;
      rec["agent"] = s.agent;
      rec["title"] = s.title;
      rec["status"] = s.status;
      if (!s.last_response.empty()) rec["last_response"] = s.last_response;
      rec["turns"] = s.turns;
      rec["created_at"] = FormatStoredTime(s.created_at);
      rec["updated_at"] = FormatStoredTime(s.updated_at);
      if (s.archived) rec["archived"] = true;
      list.push_back(std::move(rec));
    }
    doc["task_slots"] = std::move(list);
  }
  if (!active.empty()) doc["active_task_slot"] = std::string(active);
  return base::EncodeJSON(doc, 2);
}

void SessionStore::PersistLocked() {
  if (keep_file_) return;
  // Failures are dropped: the state in memory keeps the change and the next one writes again.
  if (path_.has_parent_path()) base::MakeDirs(path_.parent_path(), 0755).IgnoreError();
  // Written to a temporary file and renamed over the old one, so a crash mid-save keeps the
  // previous store instead of leaving a truncated file that would read as empty.
  base::WriteFileAtomic(path_, Encode(sessions_, task_slots_, active_task_slot_id_), 0600)
      .IgnoreError();
}

}  // namespace korvalune::agent
