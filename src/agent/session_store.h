// What the agent backends remember across restarts, in one file `sessions.json` of the
// configuration home: each agent instance's conversation (a Codex thread id and its turns)
// and the manager's task slots with the active slot. Read once at creation, rewritten whole
// after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"

namespace korvalune::agent {

// The stored "no time" value; a slot read without a time stamp carries it.
inline constexpr base::WallTime kZeroTime{};
inline bool IsZeroTime(base::WallTime t) { return t == kZeroTime; }

struct SessionData {
  std::string session_id;  // the agent's conversation id
  std::int64_t turns = 0;  // turns taken in it

  bool operator==(const SessionData&) const = default;
};

// The stored form of one task slot; the status is its stored word.
struct TaskSlotData {
  std::string id;
  std::string agent;
  std::string title;
  std::string status;
  std::string last_response;
  std::int64_t turns = 0;
  base::WallTime created_at = kZeroTime;
  base::WallTime updated_at = kZeroTime;
  bool archived = false;

  bool operator==(const TaskSlotData&) const = default;
};

class SessionStore {
 public:
  // A store on the file at path; reads it once. A file that cannot be decoded gives an empty
  // store, replaced by the next write; one that exists but cannot be read (a FIFO, a device,
  // too large, an I/O error) also gives an empty store but is never written over.
  explicit SessionStore(std::filesystem::path path);

  // The store of this user: sessions.json in the configuration home.
  static std::shared_ptr<SessionStore> New();

  const std::filesystem::path& Path() const { return path_; }

  std::optional<SessionData> Get(std::string_view key) const;
  void Save(const std::string& key, SessionData data);
  // Removes the key and rewrites the file, also when the key was absent.
  void Delete(std::string_view key);
  // A copy of the stored slots and the active slot id.
  std::pair<std::vector<TaskSlotData>, std::string> LoadTaskSlots() const;
  void SaveTaskSlots(std::string active_slot_id, std::vector<TaskSlotData> slots);

  // The file's bytes for the given state (two-blank indent, record key order, sorted
  // session keys, "{}" when empty).
  static std::string Encode(const std::map<std::string, SessionData, std::less<>>& sessions,
                            const std::vector<TaskSlotData>& slots, std::string_view active);

 private:
  void Load() KORVALUNE_REQUIRES(mu_);
  void PersistLocked() KORVALUNE_REQUIRES(mu_);

  friend class Manager;  // names mu_ in its lock order
  mutable base::Mutex mu_;
  const std::filesystem::path path_;
  std::map<std::string, SessionData, std::less<>> sessions_ KORVALUNE_GUARDED_BY(mu_);
  std::vector<TaskSlotData> task_slots_ KORVALUNE_GUARDED_BY(mu_);
  std::string active_task_slot_id_ KORVALUNE_GUARDED_BY(mu_);
  bool keep_file_ KORVALUNE_GUARDED_BY(mu_) =
      false;  // the file could not be read: changes stay in memory
};

}  // namespace korvalune::agent
