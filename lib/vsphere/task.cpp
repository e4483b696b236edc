// Property retrieval and the task wait.
#include <algorithm>
#include <thread>

#include "lib/vsphere/soap.h"

namespace tolvo::lib::vsphere {

Result<TaskResult> WaitForTask(const SoapClient& c, const MoRef& collector, const MoRef& task,
                               std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(100);
  std::string state;
  for (;;) {
    auto props = RetrieveProperties(c, collector, task, {"info"});
    if (!props) return Fail(props.error());
    const Node* info = nullptr;
    for (const auto& [name, val] : *props) {
      if (name == "info") info = &val;
    }
    if (info == nullptr) return Fail(Error::New("task " + task.String() + ": no info"));
    state = info->ChildText("state");
    if (state == "success") {
      TaskResult r;
      if (const Node* res = info->Child("result")) r.result = *res;
      return r;
    }
    if (state == "error") {
      const Node* err = info->Child("error");
      std::string type = "Fault", message;
      if (err != nullptr) {
        message = err->ChildText("localizedMessage");
        if (const Node* f = err->Child("fault"); f != nullptr && !f->xsi_type.empty())
          type = f->xsi_type;
      }
      if (message.empty()) message = type;
      return Fail(FaultError(type, message));
    }
    if (std::chrono::steady_clock::now() + pause > deadline) {
      return Fail(Error::New("task " + task.String() + " still " +
                             (state.empty() ? "unknown" : state) + " after " +
                             std::to_string(limit.count()) + "s")
                      .WithKind(errors::kTimeout));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
  }
}

}  // namespace tolvo::lib::vsphere
