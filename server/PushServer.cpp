#include "server/PushServer.h"

#include <event2/event.h>

#include <chrono>

#include "device/DeliveryRecord.h"
#include "posix/Clock.h"

namespace {

std::string dumped(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string shortToken(const std::string& token) {
  return token.size() > 16 ? token.substr(0, 8) + "…" + token.substr(token.size() - 8) : token;
}

}  // namespace

void EventPrinter::print(const nlohmann::ordered_json& event, const std::string& readable) {
  printLine(json_ ? dumped(event) : readable);
}

void EventPrinter::printLine(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
  if (!held_)
    std::fflush(out_);
}

void EventPrinter::release() {
  held_ = false;
  std::fflush(out_);
}

PushServer::PushServer(event_base* base,
                       PushLog& log,
                       Deliverer& deliverer,
                       unsigned concurrency,
                       EventPrinter& printer,
                       std::string store)
    : log_(log),
      printer_(printer),
      store_(std::move(store), std::string()),
      queue_(base, deliverer, concurrency, [this](StoredPush& push, DeliveryOutcome& outcome) {
        delivered(push, outcome);
      }) {
  settle_ = event_new(base, -1, 0, &PushServer::onSettle, this);
  queue_.setOnIdle([this] {
    if (stopping_ && queue_.running() == 0 && onIdle_) {
      auto callback = std::move(onIdle_);
      onIdle_ = nullptr;
      callback();
    }
  });
}

PushServer::~PushServer() {
  // What the last pass wrote is kept; its answers are no longer sent.
  onSettled_ = nullptr;
  if (settleScheduled_ || evtimer_pending(settle_, nullptr))
    settle();
  event_free(settle_);
}

void PushServer::batch(bool answersWait) {
  if (answersWait && !settleScheduled_) {
    settleScheduled_ = true;
    // Made active now, it runs after the events already active in this pass
    // (the other connections' reads, the delivery results), so that they
    // join the same transaction.
    event_active(settle_, EV_READ, 0);
  } else if (!answersWait && !settleScheduled_ && !evtimer_pending(settle_, nullptr)) {
    // Nobody waits for these writes (delivery results): they join the next
    // pass's commit, or are committed on their own after a moment.
    timeval soon{0, 5000};
    evtimer_add(settle_, &soon);
  }
  if (!log_.beginBatch())
    std::fprintf(stderr,
                 "notification-host-serve: cannot open a transaction on the push log (%s); "
                 "each write is committed on its own\n",
                 log_.lastError().c_str());
}

void PushServer::afterCommit(std::function<void()> committed, std::function<void()> failed) {
  unsettled_.push_back({std::move(committed), std::move(failed)});
}

void PushServer::onSettle(int, short, void* self) {
  static_cast<PushServer*>(self)->settle();
}

void PushServer::settle() {
  settleScheduled_ = false;
  evtimer_del(settle_);
  bool durable = log_.commitBatch();
  if (!durable)
    std::fprintf(stderr,
                 "notification-host-serve: the push log cannot be written (%s); the pushes "
                 "taken in since the last commit are answered 500 and not delivered\n",
                 log_.lastError().c_str());
  std::vector<Settled> settled;
  settled.swap(unsettled_);
  // The pass's lines go out in one write.
  printer_.hold();
  for (auto& step : settled) {
    auto& next = durable ? step.committed : step.failed;
    if (next)
      next();
  }
  printer_.release();
  if (onSettled_)
    onSettled_(durable);
}

void PushServer::printAnswer(const std::string& apnsId,
                             const std::string& token,
                             int status,
                             const std::string& reason,
                             std::optional<std::int64_t> timestamp) {
  nlohmann::ordered_json event{
      {"event", "push"}, {"apnsId", apnsId}, {"deviceToken", token}, {"status", status}};
  if (!reason.empty())
    event["reason"] = reason;
  if (timestamp)
    event["timestamp"] = *timestamp;
  std::string readable = "push " + std::to_string(status) + " " +
                         (apnsId.empty() ? std::string("(no apns-id)") : apnsId) +
                         (token.empty() ? "" : " to " + shortToken(token)) +
                         (reason.empty() ? "" : ": " + reason);
  printer_.print(event, readable);
}

ApnsResponse PushServer::accept(const AcceptedPush& push) {
  std::int64_t now = posix::unixMilliseconds();
  ApnsResponse answer;
  answer.apnsId = push.apnsId;
  answer.uniqueId = push.uniqueId;
  batch();
  auto refused = [this, apnsId = push.apnsId, token = push.deviceToken] {
    printAnswer(apnsId, token, 500, "InternalServerError", std::nullopt);
  };
  if (auto device = log_.takeDeviceAnswer(push.deviceToken, now)) {
    answer.status = device->status;
    answer.reason = device->reason;
    answer.timestamp = device->timestamp;
    auto seq = log_.insertRejected(push, answer, now);
    afterCommit(
        [this, seq, answer, token = push.deviceToken] {
          if (seq)
            changed(*seq);
          printAnswer(answer.apnsId, token, answer.status, answer.reason, answer.timestamp);
        },
        refused);
    return answer;
  }
  std::string error;
  auto seq = log_.insertPending(push, now, &error);
  if (!seq) {
    answer.status = 500;
    answer.reason = "InternalServerError";
    afterCommit(refused, refused);
    return answer;
  }
  StoredPush stored;
  stored.seq = *seq;
  stored.push = push;
  stored.receivedAtMs = now;
  stored.status = "pending";
  afterCommit(
      [this, stored = std::move(stored)]() mutable {
        std::int64_t seq = stored.seq;
        std::string apnsId = stored.push.apnsId, token = stored.push.deviceToken;
        queue_.add(std::move(stored));
        changed(seq);
        printAnswer(apnsId, token, 200, "", std::nullopt);
      },
      refused);
  return answer;
}

void PushServer::rejected(const RejectedRequest& request) {
  batch();
  auto seq = log_.insertRejected(request, posix::unixMilliseconds());
  auto print = [this, request] {
    printAnswer(request.apnsId, request.deviceToken, request.status, request.reason, std::nullopt);
  };
  afterCommit(
      [this, seq, print] {
        if (seq)
          changed(*seq);
        print();
      },
      print);
}

void PushServer::resumePending() {
  for (std::int64_t seq : log_.expirePending(posix::unixSeconds(), posix::unixMilliseconds())) {
    if (auto push = log_.find(seq)) {
      printer_.print(nlohmann::ordered_json{{"event", "expired"},
                                            {"apnsId", push->push.apnsId},
                                            {"deviceToken", push->push.deviceToken}},
                     "expired " + push->push.apnsId + " to " + shortToken(push->push.deviceToken) +
                         " (not delivered)");
    }
    changed(seq);
  }
  for (auto& push : log_.pending())
    queue_.add(std::move(push));
}

void PushServer::stopDelivering(std::function<void()> onIdle) {
  stopping_ = true;
  queue_.stopTaking();
  if (queue_.running() == 0) {
    onIdle();
    return;
  }
  onIdle_ = std::move(onIdle);
}

void PushServer::delivered(StoredPush& push, DeliveryOutcome& outcome) {
  if (outcome.abandoned)
    return;  // stays pending for the next start
  std::int64_t now = posix::unixMilliseconds();
  batch();
  std::vector<std::int64_t> replaced;
  auto status =
      log_.recordEncodedDelivery(push.seq, outcome.status, outcome.recordText, now, &replaced);
  if (!status)
    return;
  // Printed once the record is committed; a record that is not stays
  // pending and is delivered again at the next start.
  afterCommit([this, push = std::move(push), outcome = std::move(outcome), status = *status,
               replaced = std::move(replaced)] {
    for (std::int64_t earlier : replaced)
      changed(earlier);
    changed(push.seq);
    printDelivery(push, outcome, status);
  });
}

void PushServer::printDelivery(const StoredPush& push,
                               const DeliveryOutcome& outcome,
                               const std::string& status) {
  if (status == "expired") {
    printer_.print(nlohmann::ordered_json{{"event", "expired"},
                                          {"apnsId", push.push.apnsId},
                                          {"deviceToken", push.push.deviceToken}},
                   "expired " + push.push.apnsId + " to " + shortToken(push.push.deviceToken) +
                       " (not delivered)");
    return;
  }
  if (printer_.json()) {
    // The fixed members, then the record's, encoded by the worker.
    const auto replace = nlohmann::json::error_handler_t::replace;
    std::string line = R"({"event":"shown","apnsId":)" +
                       nlohmann::json(push.push.apnsId).dump(-1, ' ', false, replace) +
                       R"(,"deviceToken":)" +
                       nlohmann::json(push.push.deviceToken).dump(-1, ' ', false, replace) +
                       R"(,"status":)" + nlohmann::json(status).dump(-1, ' ', false, replace);
    const std::string& record = outcome.recordText;
    if (record.size() > 2 && record.front() == '{' && record.back() == '}')
      line.append(",").append(record, 1, record.size() - 2);
    line += "}";
    printer_.printLine(std::move(line));
    return;
  }
  std::string readable =
      status + " " + push.push.apnsId + " on " + shortToken(push.push.deviceToken);
  if (!outcome.summary.empty())
    readable += ": " + outcome.summary;
  printer_.printLine(std::move(readable));
}

std::optional<std::int64_t> PushServer::redeliver(const StoredPush& push) {
  std::int64_t now = posix::unixMilliseconds();
  batch();
  std::string error;
  auto seq = log_.insertPending(push.push, now, &error);
  if (!seq)
    return std::nullopt;
  StoredPush again;
  again.seq = *seq;
  again.push = push.push;
  again.receivedAtMs = now;
  again.status = "pending";
  afterCommit([this, again = std::move(again)]() mutable {
    std::int64_t seq = again.seq;
    queue_.add(std::move(again));
    changed(seq);
  });
  return seq;
}

std::pair<std::size_t, std::size_t> PushServer::clear() {
  // Files go only with rows that are gone for good: what this pass wrote is
  // committed first.
  if (log_.inBatch())
    settle();
  std::size_t removedFiles = 0;
  auto records = log_.clear();
  for (const auto& text : records) {
    std::string error;
    auto record = decodeDeliveryRecord(text, &error);
    if (!record)
      continue;
    for (const auto& attachment : record->attachments) {
      if (store_.remove(attachment.storeName))
        ++removedFiles;
    }
  }
  return {records.size(), removedFiles};
}

std::string PushServer::describe(const StoredPush& stored) const {
  std::optional<DeliveryRecord> record;
  if (!stored.record.empty()) {
    std::string error;
    record = decodeDeliveryRecord(stored.record, &error);
  }
  nlohmann::json object =
      record ? deliveryRecordTree(*record, RecordForm::kStored) : nlohmann::json::object();
  const AcceptedPush& push = stored.push;
  object["apnsId"] = push.apnsId;
  object["uniqueId"] = push.uniqueId;
  object["deviceToken"] = push.deviceToken;
  object["topic"] = push.topic;
  object["pushType"] = push.pushType;
  object["priority"] = push.priority;
  object["expiration"] = push.expiration ? nlohmann::json(*push.expiration) : nullptr;
  object["collapseId"] =
      push.collapseId.empty() ? nlohmann::json(nullptr) : nlohmann::json(push.collapseId);
  object["receivedAt"] = stored.receivedAtMs;
  object["deliveredAt"] =
      stored.deliveredAtMs ? nlohmann::json(*stored.deliveredAtMs) : nlohmann::json(nullptr);
  object["status"] = stored.status;
  object["authentication"] = push.authentication;
  if (stored.status == "rejected")
    object["rejection"] = {{"status", stored.httpStatus}, {"reason", stored.reason}};

  // Where the inbox serves each attachment kept in the store.
  if (record) {
    auto& attachments = object["attachments"];
    for (std::size_t index = 0; index < record->attachments.size(); ++index) {
      const std::string& name = record->attachments[index].storeName;
      attachments[index]["inboxURL"] = AttachmentStore::isStoreName(name)
                                           ? nlohmann::json("/api/attachments/" + name)
                                           : nlohmann::json(nullptr);
    }
  }
  std::string text = record ? dumpWithNumberTexts(object, record->userInfoNumbers, -1)
                            : object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The payload as it came, byte for byte, when it is JSON; else its text.
  const std::string& payload = push.payload;
  bool verbatim = (payload.empty() || static_cast<unsigned char>(payload[0]) != 0xef) &&
                  nlohmann::json::accept(payload);
  text.pop_back();
  text += ",\"payload\":";
  text += verbatim ? payload
                   : nlohmann::json(payload).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
  text += "}";
  return text;
}
