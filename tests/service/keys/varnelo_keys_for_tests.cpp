// SPDX-License-Identifier: GPL-3.0-or-later
// varnelo-keys as the tests run it: the service's own start-up, with one more
// option, --seat-owner-uid UID, that stands in for logind (which a test
// machine without systemd does not have): the seat's active session is that
// user's, for the whole run. Built only with the tests; the installed
// program asks logind.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/keys/service_main.h"

namespace {

class FixedSeat final : public varnelo::keys::Seat {
  public:
    explicit FixedSeat(uid_t owner) : owner_(owner) {}
    std::optional<uid_t> activeUser() override { return owner_; }
    int changesFd() override { return -1; }
    int pollTimeoutMs() override { return -1; }
    void takeChanges() override {}
    const std::string& name() const override { return name_; }

  private:
    uid_t owner_;
    std::string name_ = "seat0";
};

}  // namespace

int main(int argc, char** argv) {
    using namespace varnelo::keys;
    std::vector<char*> rest;
    std::optional<uid_t> owner;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--seat-owner-uid" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            unsigned long uid = std::strtoul(argv[++i], &end, 10);
            if (errno != 0 || *end != '\0') {
                std::fprintf(stderr, "varnelo-keys: --seat-owner-uid needs a number\n");
                return kExitUsage;
            }
            owner = static_cast<uid_t>(uid);
        } else {
            rest.push_back(argv[i]);
        }
    }
    std::string error;
    auto options = parseServiceOptions(rest, error);
    if (options && options->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!options || !owner) {
        std::fprintf(stderr,
                     "varnelo-keys: %s\n%s  --seat-owner-uid UID  (tests) the seat's user\n",
                     options ? "--seat-owner-uid UID is needed" : error.c_str(), kUsage);
        return kExitUsage;
    }
    FixedSeat seat(*owner);
    return serveKeys(*options, seat);
}
