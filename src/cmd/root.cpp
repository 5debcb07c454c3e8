#include "cmd/root.h"

#include <cstdio>
#include <string_view>

#include "base/format.h"
#include "product/identity.h"

namespace korvalune::cmd {

std::string RootVersionText() {
  return base::Sprintf("korvalune version %s distribution=%s", product::Version(),
                       product::CurrentDistribution());
}

int Main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", RootVersionText().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: korvalune --version\n");
  return 2;
}

}  // namespace korvalune::cmd
