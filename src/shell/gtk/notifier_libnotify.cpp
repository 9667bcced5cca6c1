#include "shell/notifier.h"

namespace shell {

namespace {
class NullNotifier : public Notifier {
 public:
  void show(const std::string&, const std::string&) override {}
};
}  // namespace

std::unique_ptr<Notifier> make_notifier(const std::string& app_name) {
  (void)app_name;
  return std::make_unique<NullNotifier>();
}

}  // namespace shell
