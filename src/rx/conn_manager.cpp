/*
 * Changes the connections of running lines in answer to bus messages, and on a timer publishes
 * such messages itself. Run calls connStatusSupervise each period, which publishes a "sub" for
 * every client over the failure threshold; Handler finds the tester a message names and passes it
 * to add or sub. The connections stay in the SpeedTester, so no list is kept here. The constructor
 * does not subscribe Handler: whoever creates the manager must do that, or its own requests go
 * unanswered.
 */
#include "rx/conn_manager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <utility>

#include "protocols/tcpsafe/tcp_safe_protocol.h"
#include "rx/period_loop.h"
#include "rx/plan.h"

namespace rx {
namespace {

// The type of data that is not a message, for the log.
std::string typeName(const std::any& data) {
  // __cxa_demangle returns a malloc'ed buffer, or null with a nonzero status, in which case the
  // raw name is used. The text is copied before the buffer is freed, and free accepts null. An int
  // gives "int", an empty std::any "void".
  int status = 0;
  char* name = abi::__cxa_demangle(data.type().name(), nullptr, nullptr, &status);
  std::string text = status == 0 ? name : data.type().name();
  std::free(name);
  return text;
}

}  // namespace

// proto_ is built from the parameters because log_ and deadline_ are initialised after it.
ConnManager::ConnManager(std::shared_ptr<SpeedEngine> engine, std::chrono::nanoseconds period,
                         const common::Logger& logger, int64_t clientFailedThreshold, base::Deadline deadline)
    : regulator_(std::move(engine)),
      proto_(tcpsafe::NewProtocol(logger, deadline)),
      clientFailedThreshold_(clientFailedThreshold),
      deadline_(deadline),
      log_(logger.Named("ConnManager")),
      start_(std::chrono::steady_clock::now()),
      period_(period) {}

void ConnManager::Run() {
  RunEvery(close_, start_, period_, [this] { connStatusSupervise(); });
  log_.Debugf("ConnManager exit!!!");
}

void ConnManager::Stop() { close_.Close(); }

void ConnManager::connStatusSupervise() {
  // Handler runs inside Publish on this same thread, so it must not take mutex_: locking a
  // std::mutex twice in one thread is undefined and usually hangs.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, tester] : regulator_->GetTesters()) {
    // The list holds shared pointers of its own, so a client stays usable for the black-listing
    // below after Handler has removed it from the tester.
    for (const std::shared_ptr<speedtest::Client>& client : failedClientFromTester(*tester)) {
      regulator_->Publish(kConnManagerTopic, NewConnMangerMessage(kActionSub, id, {{kAttrClientID, client->GetID()}}));
      tester->SetBlackCli(client->GetRemoteAddr(), client);
    }
  }
}

std::vector<std::shared_ptr<speedtest::Client>> ConnManager::failedClientFromTester(
    const speedtest::SpeedTester& tester) const {
  std::vector<std::shared_ptr<speedtest::Client>> failed;
  for (const auto& [id, client] : tester.GetAllClient()) {
    // Strictly greater: with a threshold of 20, a client with 20 failures stays and one with 21 is
    // picked.
    if (client->Stat().ConnectFailedCount > clientFailedThreshold_) failed.push_back(client);
  }
  return failed;
}

std::shared_ptr<speedtest::Client> ConnManager::choseAClientForSub(const speedtest::SpeedTester& tester) const {
  const std::vector<std::shared_ptr<speedtest::Client>> failed = failedClientFromTester(tester);
  if (!failed.empty()) return failed.front();
  const speedtest::SpeedTester::Clients all = tester.GetAllClient();
  if (all.empty()) return nullptr;
  return all.begin()->second;
}

void ConnManager::Handler(const std::any& data) {
  // The pointer form of any_cast gives null on another type instead of throwing, and it matches
  // only a ConnMangerMessage held by value.
  const auto* message = std::any_cast<ConnMangerMessage>(&data);
  if (message == nullptr) {
    log_.Errorf("event data convert failed: data: [%s]", typeName(data));
    return;
  }
  const std::string dump = message->Dump();
  log_.Debugf("start handle message: [%s]", dump);

  const Testers& testers = regulator_->GetTesters();
  const auto tester = testers.find(message->TesterID);
  if (tester == testers.end()) {
    log_.Errorf("handle message: [%s], no match to the tester: [%s]", dump, message->TesterID);
    return;
  }
  if (message->Action == kActionAdd) {
    add(dump, *tester->second);
  } else if (message->Action == kActionSub) {
    sub(dump, *message, *tester->second);
  } else {
    log_.Errorf("handle message: [%s], not support action: [%s]", dump, message->Action);
  }
}

// The quotient is cut to a whole number before one is added: 59.9 gives 2 + 1 = 3, 60 gives 3 + 1
// = 4. The count sizes the request to the dispatch service; a single connection is then added from
// the plan.
void ConnManager::add(const std::string& msg, speedtest::SpeedTester& tester) {
  // One connection per 20 Mb/s of the target, and one more.
  const int64_t count = static_cast<int64_t>(tester.RXBandwidth() / 20) + 1;
  const base::Result<speedtest::Spec> plan =
      GetSpecByDispatch(tester.GetNic(), tester.GetNic(), tester.GetSpec(), count, log_, deadline_);
  // A plan without connections counts as a failure too, logged with an empty reason.
  if (!plan.ok() || plan->Conns.empty()) {
    log_.Errorf("handle message: [%s], get spec by dispatch failed: %s", msg, plan.ok() ? "" : plan.message());
    return;
  }
  const base::Status added = tester.AddOneConn(proto_, plan->Conns, nullptr);
  if (!added.ok()) log_.Errorf("handle message: [%s], to add conn failed: %s", msg, added.message());
}

void ConnManager::sub(const std::string& msg, const ConnMangerMessage& message, speedtest::SpeedTester& tester) {
  std::string id;
  // A client id in the message wins over the manager's own choice and is not checked here;
  // RmClient returns an error for one it does not find.
  if (const auto named = message.Attr.find(kAttrClientID); named != message.Attr.end()) {
    id = named->second;
  } else if (const std::shared_ptr<speedtest::Client> chosen = choseAClientForSub(tester)) {
    id = chosen->GetID();
  } else {
    log_.Errorf("handle message: [%s], tester not have client to subtract, tester nic: [%s]", msg, tester.GetNic());
    return;
  }
  const base::Status removed = tester.RmClient(id);
  if (!removed.ok()) log_.Errorf("handle message: [%s], to add conn failed: %s", msg, removed.message());
}

std::shared_ptr<ConnManager> NewConnManger(std::shared_ptr<SpeedEngine> engine, std::chrono::nanoseconds period,
                                           const common::Logger& logger, int64_t clientFailedThreshold,
                                           base::Deadline deadline) {
  return std::make_shared<ConnManager>(std::move(engine), period, logger, clientFailedThreshold, deadline);
}

}  // namespace rx
