// The pid file korvalune.pid and the single-instance guard. The file holds the decimal process
// id, no line end. The writing process keeps an exclusive lock on it for its whole life, so a
// locked file always means another instance runs, and two starts cannot both pass the check.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/hook.h"

namespace korvalune::cmd {

// The file this process wrote and locks. Remove() deletes it only while it still holds this
// process's id, so it never removes another instance's file.
class PidFile {
 public:
  // Creates the folder (0700) and writes and locks the file.
  [[nodiscard]] static base::Result<std::shared_ptr<PidFile>> Write(std::filesystem::path path);
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  void Remove();
  const std::filesystem::path& Path() const { return path_; }

 private:
  PidFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::filesystem::path path_;
  int fd_;
};

// True when this process may run: no file, a file whose lock nobody holds and that names an
// invalid, dead, own or foreign process (each removed). A locked file, or one naming a live
// process of this program, means another instance runs.
bool CheckSingleInstance(const std::filesystem::path& path);

bool IsProcessAlive(pid_t pid);
// The process's name from /proc (comm, then the first element of cmdline), compared by its
// last path element, case ignored, with "korvalune" and "korvalune-m". When /proc cannot be
// read the process counts as this program.
bool IsKorvaluneProcess(pid_t pid);
// Where /proc is; tests point it elsewhere.
base::Hook<std::filesystem::path()>& ProcRootHook();

}  // namespace korvalune::cmd
