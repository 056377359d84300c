/*
 * Takes in what the event loops receive and turns it into steps that pass through two threads. An
 * accepted push, a refused request or a finished delivery becomes a LogStep in a PushIntake's
 * current batch. The flush event closes the batch, the log's writer thread runs the steps'
 * write(), and the batch comes back to its loop, where settle() prints, announces rows, collects
 * answers and picks pushes to deliver. Pushes settled as pending go to the server's delivery
 * queue, whose results come back as DeliveryStep entries in the main loop's intake. write()
 * therefore just notes results in the step, since the commit can still fail after it.
 */
#include "server/PushServer.h"

#include <event2/event.h>

#include <chrono>
#include <memory>
#include <tuple>

#include "device/DeliveryRecord.h"
#include "posix/Clock.h"

namespace push_server {

using namespace device;
using namespace apns;

namespace {

// Indent -1 keeps the JSON on one line, as the line-per-event output needs. The replace handler
// puts U+FFFD in place of invalid UTF-8, where the library's default would throw.
std::string dumped(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Up to 16 bytes are kept whole. A longer token keeps its first and last 8: the 17-byte
// "abcdefghijklmnopq" becomes "abcdefgh…jklmnopq". For readable lines; the JSON lines carry the
// full token.
std::string shortToken(const std::string& token) {
  return token.size() > 16 ? token.substr(0, 8) + "…" + token.substr(token.size() - 8) : token;
}

// `value` as a JSON string: as it is when it needs no escape (apns-ids and
// device tokens the endpoint checked), else through the JSON library.
void appendJsonString(std::string& out, const std::string& value) {
  // Bytes from 0x7f up also count as not plain, so non-ASCII text goes to the library, which
  // replaces invalid UTF-8. An empty value stays plain and gives a pair of quotes.
  bool plain = true;
  for (unsigned char c : value)
    plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  if (plain) {
    out += '"';
    out += value;
    out += '"';
    return;
  }
  out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Buffer of the calling thread between hold() and release(); null means lines are written
// directly. Being thread-local it needs no lock, but it belongs to the thread and not to one
// EventPrinter.
thread_local std::string* heldLines = nullptr;

// Workers of each loop's own for the pushes delivered before they are
// written (the device's report is built there).
constexpr unsigned kQuickWorkers = 2;

// ---- the steps of a batch ----------------------------------------------------

// A push the endpoint accepted: the device's state answers it or it is a new
// pending row; once committed it is queued for delivery and its answer goes.
class AcceptStep : public LogStep, public AwaitsDelivery {
 public:
  AcceptStep(PushIntake& intake, const AcceptedPush& push, std::int64_t receivedAtMs)
      : intake_(intake), push_(push), receivedAtMs_(receivedAtMs) {}

  // The push to deliver before it is written (its step waits meanwhile).
  AcceptedPush takePush() { return std::move(push_); }
  // Gives back the push that takePush() moved out, so it has to run before write(), which reads
  // push_ throughout. A set outcome_ is what steers write() to the single insert of push and
  // outcome.
  void delivered(AcceptedPush push, DeliveryOutcome outcome, std::int64_t atMs) override {
    push_ = std::move(push);
    outcome_ = std::move(outcome);
    deliveredAtMs_ = atMs;
  }

  // Picks one kind of row, in this order: the device's own answer, stored or expired for an
  // offline device, already delivered, or pending. The chosen branch leaves its traces in
  // byDevice_, stored_, status_, replaced_ and seq_, and settle() reads them to decide what to
  // print and whether to deliver.
  void write(PushLog& log) override {
    answer_.apnsId = push_.apnsId;
    answer_.uniqueId = push_.uniqueId;
    // Asked before anything else, so a device answer means no pending row is made. The early
    // return also skips the check for a missing sequence number: if the rejected row can't be
    // inserted, the device's answer still stands.
    if (auto device = log.takeDeviceAnswer(push_.deviceToken, receivedAtMs_)) {
      answer_.status = device->status;
      answer_.reason = device->reason;
      answer_.timestamp = device->timestamp;
      byDevice_ = true;
      seq_ = log.insertRejected(push_, answer_, receivedAtMs_);
      return;
    }
    std::string error;
    // The offline test applies just to pushes without an outcome. One that a quick worker has
    // already handled isn't stored for later, even if the device went offline in between.
    if (!outcome_ && log.isOffline(push_.deviceToken)) {
      // Stored for the offline device; with expiration 0 nothing is stored.
      stored_ = true;
      // An expiration that is present and 0 differs from an absent one. It gets a finished row
      // with status "expired", the record text "null" and the time of receipt as its end time,
      // while an absent or later expiration is stored.
      if (push_.expiration && *push_.expiration == 0) {
        if (auto written = log.insertDelivered(push_, receivedAtMs_, "expired", "null",
                                               receivedAtMs_, &replaced_, &error)) {
          seq_ = written->first;
          status_ = written->second;
        }
      } else {
        seq_ = log.insertStored(push_, receivedAtMs_, &replaced_, &error);
      }
    } else if (outcome_ && !outcome_->abandoned) {
      // Delivered already: one write, the push with its outcome.
      if (auto written =
              log.insertDelivered(push_, receivedAtMs_, outcome_->status, outcome_->recordText,
                                  deliveredAtMs_, &replaced_, &error)) {
        // The log returns the row's number and the status it gave the row. settle() prints that
        // status and not the one in the outcome.
        seq_ = written->first;
        status_ = written->second;
      }
    } else {
      // Reached by a push not delivered yet and by one whose quick delivery was abandoned. Both
      // need a pending row so that resumePending() can find them at the next start.
      seq_ = log.insertPending(push_, receivedAtMs_, &error);
    }
    // An empty seq_ means the insert failed. The 500 set here makes settle() take its failure path
    // even when the rest of the batch is committed.
    if (!seq_) {
      answer_.status = 500;
      answer_.reason = "InternalServerError";
    }
  }

  bool takesPush() const override { return true; }
  // Each of the paths calls answered() exactly once, which keeps one answer for each push in the
  // order of the steps. A failed commit comes first and overrides even a device's answer, because
  // the row behind that answer wasn't kept.
  void settle(bool durable) override {
    PushServer& server = intake_.server();
    if (!durable || answer_.status == 500) {
      server.printAnswer(push_.apnsId, push_.deviceToken, 500, "InternalServerError", std::nullopt);
      ApnsResponse failed;
      failed.status = 500;
      failed.reason = "InternalServerError";
      failed.apnsId = push_.apnsId;
      intake_.answered(std::move(failed));
      return;
    }
    if (byDevice_) {
      if (seq_)
        server.changed(*seq_);
      server.printAnswer(answer_.apnsId, push_.deviceToken, answer_.status, answer_.reason,
                         answer_.timestamp);
      intake_.answered(std::move(answer_));
      return;
    }
    // Printed while push_ and answer_ are still whole; the lines below move both away.
    server.printAnswer(push_.apnsId, push_.deviceToken, 200, "", std::nullopt);
    intake_.answered(std::move(answer_));
    StoredPush stored;
    // seq_ holds a value here: a missing one became a 500 in write() and returned above.
    stored.seq = *seq_;
    stored.push = std::move(push_);
    stored.receivedAtMs = receivedAtMs_;
    if (stored_) {
      // Discarded by this one, or this one expired at once: no delivery.
      for (std::int64_t earlier : replaced_)
        server.changed(earlier);
      server.changed(stored.seq);
      // insertStored() yields no status, so status_ is empty and "pending" is passed, which prints
      // a stored line. With expiration 0 status_ holds the log's status, and "expired" prints the
      // expired line.
      server.printStored(stored, status_.value_or("pending"), replaced_.size());
      return;
    }
    // The row already holds its outcome, so the push is printed as delivered and not queued again.
    // Earlier rows it replaced are announced before its own.
    if (status_) {
      for (std::int64_t earlier : replaced_)
        server.changed(earlier);
      server.changed(stored.seq);
      stored.status = *status_;
      server.printDelivery(stored, *outcome_, *status_);
      return;
    }
    // Stays pending (delivered at the next start) when its delivery was cut
    // off by shutdown.
    stored.status = "pending";
    server.changed(stored.seq);
    if (!outcome_)
      intake_.deliver(std::move(stored));
  }

 private:
  PushIntake& intake_;
  AcceptedPush push_;
  std::int64_t receivedAtMs_;
  ApnsResponse answer_;
  bool byDevice_ = false;
  std::optional<std::int64_t> seq_;
  // Empty for a push that is written before its delivery. Once set, it may still be an abandoned
  // outcome, which write() treats as not delivered.
  std::optional<DeliveryOutcome> outcome_;
  std::int64_t deliveredAtMs_ = 0;
  std::optional<std::string> status_;
  std::vector<std::int64_t> replaced_;  // or, when stored, those it discarded
  bool stored_ = false;
};

// A request the endpoint refused (already answered): its row, and its line.
class RejectStep : public LogStep {
 public:
  RejectStep(PushServer& server, const RejectedRequest& request, std::int64_t atMs)
      : server_(server), request_(request), atMs_(atMs) {}
  void write(PushLog& log) override { seq_ = log.insertRejected(request_, atMs_); }
  // The refusal was answered before the step was made, so a failed commit changes no answer. It
  // merely drops the row's announcement; the line is printed either way.
  void settle(bool durable) override {
    if (durable && seq_)
      server_.changed(*seq_);
    server_.printAnswer(request_.apnsId, request_.deviceToken, request_.status, request_.reason,
                        std::nullopt);
  }

 private:
  PushServer& server_;
  RejectedRequest request_;
  std::int64_t atMs_;
  std::optional<std::int64_t> seq_;
};

// What a delivery ended as. Printed once the record is committed; a record
// that is not is held and written again a moment later (the push stays
// pending meanwhile, and is delivered again at the next start when the
// server stops first).
class DeliveryStep : public LogStep {
 public:
  // Takes its references by moving from them, so the caller's push and outcome are emptied and
  // must not be used afterwards.
  DeliveryStep(PushServer& server, StoredPush& push, DeliveryOutcome& outcome, std::int64_t nowMs)
      : server_(server), push_(std::move(push)), outcome_(std::move(outcome)), nowMs_(nowMs) {}
  void write(PushLog& log) override {
    status_ = log.recordEncodedDelivery(push_.seq, outcome_.status, outcome_.recordText, nowMs_,
                                        &replaced_);
  }
  void settle(bool durable) override {
    if (!durable) {
      // Moves push_ and outcome_ out of this finished step. No lock is needed, because these steps
      // are added to the main loop's intake and so settle on the main thread.
      server_.holdUnwritten(push_, outcome_);
      return;
    }
    // An empty status means the log recorded nothing for this push, so there is no change to
    // announce or print.
    if (!status_)
      return;
    for (std::int64_t earlier : replaced_)
      server_.changed(earlier);
    server_.changed(push_.seq);
    server_.printDelivery(push_, outcome_, *status_);
  }

 private:
  PushServer& server_;
  StoredPush push_;
  DeliveryOutcome outcome_;
  std::int64_t nowMs_;
  std::optional<std::string> status_;
  std::vector<std::int64_t> replaced_;
};

}  // namespace

// ---- EventPrinter -------------------------------------------------------------

void EventPrinter::print(const nlohmann::ordered_json& event, const std::string& readable) {
  printLine(json_ ? dumped(event) : readable);
}

void EventPrinter::printLine(std::string line) {
  line += '\n';
  // While lines are held they are appended to the thread's own string, newline included, without
  // taking the mutex.
  if (heldLines) {
    *heldLines += line;
    return;
  }
  write(line);
}

// Calls don't nest: a second hold() keeps the buffer already there, and the first release() writes
// it and ends the holding.
void EventPrinter::hold() {
  if (!heldLines)
    heldLines = new std::string;
}

void EventPrinter::release() {
  if (!heldLines)
    return;
  // Takes ownership and clears the thread's pointer before writing, so the buffer is freed on any
  // way out and later lines are printed directly again.
  std::unique_ptr<std::string> lines(heldLines);
  heldLines = nullptr;
  if (!lines->empty())
    write(*lines);
}

// The lock spans both the write and the flush, so text from two threads can't interleave. Without
// the flush, output to a pipe or file would sit in the stdio buffer.
void EventPrinter::write(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

// ---- PushIntake ---------------------------------------------------------------

PushIntake::PushIntake(PushServer& server, event_base* base) : server_(server) {
  // With no descriptor and no timeout these two events never fire by themselves; event_active()
  // triggers them. flush_ is used from this loop and returned_ from the writer's thread.
  flush_ = event_new(base, -1, 0, &PushIntake::onFlush, this);
  returned_ = event_new(base, -1, 0, &PushIntake::onReturned, this);
  // Workers of this loop's own for the pushes delivered before they are
  // written: they never wait behind the extension's deliveries.
  quick_ = std::make_unique<DeliveryQueue>(
      base, server.deliverer(), kQuickWorkers,
      [this](StoredPush& push, DeliveryOutcome& outcome) { deliveredFirst(push, outcome); });
}

// The writer's thread activates returned_ through returned(), so submitted batches must be back
// before the events are freed. PushServer's destructor sees to that by calling flushAndSettle() on
// each intake first.
PushIntake::~PushIntake() {
  stopDelivering();
  event_free(flush_);
  event_free(returned_);
}

void PushIntake::stopDelivering() {
  // Pushes not yet delivered are not written and were never answered.
  quick_.reset();
}

// Runs on the intake's loop when a quick worker is done. push.seq is the ticket given out by
// accept(), not a row number. The result goes into the waiting step, then the wait count of that
// step's batch drops by one.
void PushIntake::deliveredFirst(StoredPush& push, DeliveryOutcome& outcome) {
  auto found = awaiting_.find(push.seq);
  if (found == awaiting_.end())
    return;
  auto [step, pass] = found->second;
  awaiting_.erase(found);
  step->delivered(std::move(push.push), std::move(outcome), posix::unixMilliseconds());
  // An equal pass means the batch is still being gathered, so the count is in passWaiting_.
  // Otherwise flush() has moved it to open_: a push taken in pass 5 and finished when pass_ is 6
  // lowers the waiting count of entry 5, and at 0 that batch may go.
  if (pass == pass_) {
    --passWaiting_;
    return;
  }
  for (auto& open : open_)
    if (open.pass == pass)
      --open.waiting;
  submitReady();
}

// With pass 3 waiting for one delivery and pass 4 for none, nothing is submitted. When pass 3
// reaches 0, both go in one call, 3 before 4.
void PushIntake::submitReady() {
  // In order: a batch waiting for its deliveries holds back the later ones,
  // so that answers go out in the order the pushes came.
  while (!open_.empty() && open_.front().waiting == 0) {
    server_.writer().submit(std::move(open_.front().batch), *this);
    open_.pop_front();
  }
}

// Decides whether the push is delivered before or after it is written. Delivery comes first if the
// quick workers still exist, the deliverer can decide the payload at once and the device isn't
// offline. In either case the step joins the current batch now, which fixes its place in the order
// of answers.
ApnsResponse PushIntake::accept(const AcceptedPush& push) {
  auto step = std::make_unique<AcceptStep>(*this, push, posix::unixMilliseconds());
  if (quick_ && server_.deliverer().decidesAtOnce(push.payload) &&
      !server_.log().isOffline(push.deviceToken)) {
    // Delivered first (the device needs no extension for it), then written
    // with its outcome; its batch waits for it.
    std::int64_t ticket = ++lastTicket_;
    // The raw pointer stays valid although the step is moved into the batch below: moving a
    // unique_ptr doesn't move its object, and a batch isn't submitted while one of its steps is
    // still awaited.
    awaiting_[ticket] = {step.get(), pass_};
    ++passWaiting_;
    StoredPush stored;
    stored.seq = ticket;
    // Leaves the step without its push until deliveredFirst() hands it back. The code below
    // therefore reads the caller's push and not the step's.
    stored.push = step->takePush();
    stored.status = "pending";
    quick_->add(std::move(stored));
  }
  add(std::move(step));
  ApnsResponse standIn;
  standIn.apnsId = push.apnsId;
  standIn.uniqueId = push.uniqueId;
  return standIn;
}

void PushIntake::rejected(const RejectedRequest& request) {
  add(std::make_unique<RejectStep>(server_, request, posix::unixMilliseconds()));
}

// The first step of a pass schedules the flush and later ones just join the batch. Must run on
// this intake's loop, since batch_ and flushScheduled_ have no lock.
void PushIntake::add(std::unique_ptr<LogStep> step) {
  batch_.steps.push_back(std::move(step));
  if (!flushScheduled_) {
    flushScheduled_ = true;
    // Made active now, it runs after the events already active in this pass
    // (the other connections' reads, the delivery results), so that they
    // join the same batch.
    event_active(flush_, EV_READ, 0);
  }
}

void PushIntake::onFlush(int, short, void* self) {
  static_cast<PushIntake*>(self)->flush();
}

void PushIntake::flush() {
  // Cleared before the check for an empty batch, so the next add() schedules again. The batch can
  // be empty when flushAndSettle() flushed it directly and the event fires afterwards; no pass is
  // used up then.
  flushScheduled_ = false;
  if (batch_.steps.empty())
    return;
  Open open;
  open.batch.steps.swap(batch_.steps);
  // Closes the pass and opens the next one. From here on deliveredFirst() looks for this batch's
  // deliveries in open_, so the wait count moves along with it and passWaiting_ restarts at 0.
  open.pass = pass_++;
  open.waiting = passWaiting_;
  passWaiting_ = 0;
  open_.push_back(std::move(open));
  submitReady();
}

// Called on the writer's thread; back_ is the hand-over point and mutex_ guards it. Activating an
// event from another thread requires libevent's threading support to be switched on.
void PushIntake::returned(LogBatch batch) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    // If three batches return before the loop runs, just the first finds back_ empty and wakes it;
    // settleReturned() then takes all three.
    first = back_.empty();
    back_.push_back(std::move(batch));
  }
  // One wake-up for the batches that come back before the loop takes them.
  if (first)
    event_active(returned_, EV_READ, 0);
}

void PushIntake::onReturned(int, short, void* self) {
  static_cast<PushIntake*>(self)->settleReturned();
}

// Swaps the returned batches out under the lock and settles them without it, so the writer can
// hand over more meanwhile. The settling steps fill answers_ and toDeliver_, which are passed on
// once all the batches are through.
void PushIntake::settleReturned() {
  std::vector<LogBatch> batches;
  {
    std::lock_guard lock(mutex_);
    batches.swap(back_);
  }
  if (batches.empty())
    return;
  answers_.clear();
  // The batches' lines go out in one write, before their answers.
  EventPrinter& printer = server_.printer();
  printer.hold();
  for (auto& batch : batches)
    for (auto& step : batch.steps)
      step->settle(batch.durable);
  printer.release();
  // The batches' pushes go to the workers together: one wake-up for them.
  server_.queue().add(std::move(toDeliver_));
  // A moved-from vector has no specified content, so clearing it makes sure the next round starts
  // empty.
  toDeliver_.clear();
  // Not called for batches holding just refusals or delivery records, which add no answers.
  if (onSettled_ && !answers_.empty())
    onSettled_(answers_);
  answers_.clear();
}

// The order matters: submit this pass, wait for the writer, then settle here without waiting for
// the returned_ event. A batch whose pushes are still with the quick workers stays in open_ and
// isn't covered by the wait.
void PushIntake::flushAndSettle() {
  flush();
  server_.writer().drain();
  settleReturned();
}

// ---- PushServer ---------------------------------------------------------------

PushServer::PushServer(event_base* base,
                       PushLog& log,
                       Deliverer& deliverer,
                       unsigned concurrency,
                       EventPrinter& printer,
                       std::string store)
    : log_(log),
      deliverer_(deliverer),
      writer_(log),
      printer_(printer),
      store_(std::move(store), std::string()),
      queue_(base, deliverer, concurrency, [this](StoredPush& push, DeliveryOutcome& outcome) {
        delivered(push, outcome);
      }) {
  // The constructing thread counts as the main one. changed() compares against it to choose
  // between telling observers directly and passing the number over.
  mainThread_ = std::this_thread::get_id();
  changedEvent_ = event_new(base, -1, 0, &PushServer::onChanged, this);
  expiryTimer_ = event_new(base, -1, EV_PERSIST, &PushServer::onExpiryTimer, this);
  timeval second{1, 0};
  event_add(expiryTimer_, &second);
  unwrittenEvent_ = evtimer_new(base, &PushServer::onUnwritten, this);
  // The first intake belongs to the main loop; intake() relies on it staying at the front.
  intakes_.push_back(std::make_unique<PushIntake>(*this, base));
  // Does nothing until stopDelivering() has set stopping_ and left a callback. The callback is
  // moved out and the member cleared before the call, so it runs once even if the queue reports
  // idle again.
  queue_.setOnIdle([this] {
    if (stopping_ && queue_.running() == 0 && onIdle_) {
      auto callback = std::move(onIdle_);
      onIdle_ = nullptr;
      callback();
    }
  });
}

PushServer::~PushServer() {
  // What was taken in is written; its answers are no longer sent. The
  // delivery records held for the log are tried once more.
  event_del(unwrittenEvent_);
  // Called directly, not by the timer: it turns the held records into steps of the main intake,
  // which the loop below then flushes along with the rest.
  onUnwritten(-1, 0, this);
  for (auto& intake : intakes_) {
    intake->setOnSettled(nullptr);
    intake->stopDelivering();
    intake->flushAndSettle();
  }
  intakes_.clear();
  // The events outlive the intakes because settling can still use them. A last write that fails
  // calls holdUnwritten(), which arms unwrittenEvent_ again, and freeing the event also cancels
  // it.
  event_free(expiryTimer_);
  event_free(changedEvent_);
  event_free(unwrittenEvent_);
}

PushIntake& PushServer::addLoop(event_base* base) {
  intakes_.push_back(std::make_unique<PushIntake>(*this, base));
  // The reference stays valid when more loops are added: the vector may move its pointers, but not
  // the intakes they own.
  return *intakes_.back();
}

// On the main thread the observers are told within this call. From another loop the number is
// queued, and only the one that finds the list empty wakes the main loop.
void PushServer::changed(std::int64_t seq) {
  if (std::this_thread::get_id() == mainThread_) {
    tellObservers(seq);
    return;
  }
  bool first;
  {
    std::lock_guard lock(changedMutex_);
    first = changedElsewhere_.empty();
    changedElsewhere_.push_back(seq);
  }
  if (first)
    event_active(changedEvent_, EV_READ, 0);
}

void PushServer::onChanged(int, short, void* self) {
  auto* server = static_cast<PushServer*>(self);
  std::vector<std::int64_t> seqs;
  {
    std::lock_guard lock(server->changedMutex_);
    // Swapped out so that the observers run without the lock; holding it would block the other
    // loops' changed() calls for as long as an observer takes.
    seqs.swap(server->changedElsewhere_);
  }
  for (std::int64_t seq : seqs)
    server->tellObservers(seq);
}

void PushServer::tellObservers(std::int64_t seq) {
  if (onChange_)
    onChange_(seq);
  for (auto& [id, observer] : changeObservers_)
    observer(seq);
}

// Counts the answer and prints its line, from whichever loop settles it. The JSON is put together
// by hand, leaving out an empty reason and an absent timestamp. A readable line looks like "push
// 410 A1 to ab: Unregistered"; an empty token drops the " to" part.
void PushServer::printAnswer(const std::string& apnsId,
                             const std::string& token,
                             int status,
                             const std::string& reason,
                             std::optional<std::int64_t> timestamp) {
  if (metrics_)
    metrics_->answered(status, reason);
  std::string line;
  if (printer_.json()) {
    line.reserve(128);
    line += R"({"event":"push","apnsId":)";
    appendJsonString(line, apnsId);
    line += R"(,"deviceToken":)";
    appendJsonString(line, token);
    line += R"(,"status":)";
    line += std::to_string(status);
    if (!reason.empty()) {
      line += R"(,"reason":)";
      appendJsonString(line, reason);
    }
    if (timestamp) {
      line += R"(,"timestamp":)";
      line += std::to_string(*timestamp);
    }
    line += '}';
  } else {
    line = "push " + std::to_string(status) + " " +
           (apnsId.empty() ? std::string("(no apns-id)") : apnsId) +
           (token.empty() ? "" : " to " + shortToken(token)) +
           (reason.empty() ? "" : ": " + reason);
  }
  printer_.printLine(std::move(line));
}

// Expires stored pushes before reading what is pending. The line is left out when nothing is
// pending, expired or stored, so a start with an idle log stays silent.
void PushServer::resumePending() {
  // Pushes that reached an online device are delivered whatever their
  // expiration; only those stored for an offline device expire.
  auto expired = log_.expireStored(posix::unixSeconds(), posix::unixMilliseconds());
  printExpired(expired);
  auto pending = log_.pendingToDeliver();
  std::int64_t stored = log_.storedCount();
  // Taken now because the list is moved into the queue at the end.
  std::size_t resumed = pending.size();
  if (resumed != 0 || !expired.empty() || stored != 0) {
    printer_.print(nlohmann::ordered_json{{"event", "resumed"},
                                          {"pending", resumed},
                                          {"expired", expired.size()},
                                          {"stored", stored}},
                   "resumed " + std::to_string(resumed) + " pending push" +
                       (resumed == 1 ? "" : "es") + " from the log (" +
                       std::to_string(expired.size()) + " expired while stored, " +
                       std::to_string(stored) + " still stored for offline devices)");
  }
  queue_.add(std::move(pending));
}

void PushServer::printExpired(const std::vector<std::int64_t>& seqs) {
  for (std::int64_t seq : seqs) {
    // A row that can't be found prints nothing, but its number is still announced below.
    if (auto push = log_.find(seq)) {
      printer_.print(nlohmann::ordered_json{{"event", "expired"},
                                            {"apnsId", push->push.apnsId},
                                            {"deviceToken", push->push.deviceToken}},
                     "expired " + push->push.apnsId + " to " + shortToken(push->push.deviceToken) +
                         " (not delivered)");
    }
    changed(seq);
  }
}

void PushServer::printStored(const StoredPush& push,
                             const std::string& status,
                             std::size_t discarded) {
  if (status == "expired") {
    printer_.print(nlohmann::ordered_json{{"event", "expired"},
                                          {"apnsId", push.push.apnsId},
                                          {"deviceToken", push.push.deviceToken}},
                   "expired " + push.push.apnsId + " to " + shortToken(push.push.deviceToken) +
                       " (offline, expiration 0: not stored)");
    return;
  }
  printer_.print(nlohmann::ordered_json{{"event", "stored"},
                                        {"apnsId", push.push.apnsId},
                                        {"deviceToken", push.push.deviceToken},
                                        {"discarded", discarded}},
                 "stored " + push.push.apnsId + " for offline " +
                     shortToken(push.push.deviceToken) +
                     (discarded ? " (the earlier one for " + push.push.topic + " discarded)" : ""));
}

// An empty result means the log failed, while 0 means the device is online with nothing left to
// deliver. Pushes that expired while stored are printed and announced before the others are
// queued.
std::optional<std::size_t> PushServer::deviceOnline(const std::string& token) {
  std::vector<std::int64_t> expired;
  auto stored = log_.setOnline(token, posix::unixSeconds(), posix::unixMilliseconds(), &expired);
  if (!stored)
    return std::nullopt;
  printExpired(expired);
  std::size_t count = stored->size();
  queue_.add(std::move(*stored));
  return count;
}

void PushServer::onExpiryTimer(int, short, void* self) {
  auto* server = static_cast<PushServer*>(self);
  // The timer fires each second, so this check spares the expiry pass over the log while no device
  // is offline.
  if (!server->log_.anyOffline())
    return;
  server->printExpired(server->log_.expireStored(posix::unixSeconds(), posix::unixMilliseconds()));
}

// Pushes still waiting in the queue keep their pending rows, so resumePending() picks them up at
// the next start. If nothing is running, onIdle runs inside this call; otherwise it is kept for
// the queue's idle handler set in the constructor.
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
  // Goes through the main loop's intake, so a result shares its batch with the pushes and refusals
  // taken in during the same pass.
  intake().add(std::make_unique<DeliveryStep>(*this, push, outcome, posix::unixMilliseconds()));
}

void PushServer::holdUnwritten(StoredPush& push, DeliveryOutcome& outcome) {
  unwritten_.emplace_back(std::move(push), std::move(outcome));
  // The timer isn't restarted for later arrivals: records held at 0 ms and at 300 ms are both
  // tried again at about 500 ms, so steady failures can't keep postponing the retry.
  if (!evtimer_pending(unwrittenEvent_, nullptr)) {
    timeval again{0, 500 * 1000};
    evtimer_add(unwrittenEvent_, &again);
  }
}

void PushServer::onUnwritten(int, short, void* self) {
  auto* server = static_cast<PushServer*>(self);
  // Empties the list before the steps are made, because those whose commit fails again put their
  // records back into it. A retried step carries the time of the retry, not that of the first
  // attempt.
  auto held = std::move(server->unwritten_);
  server->unwritten_.clear();
  for (auto& [push, outcome] : held)
    server->intake().add(
        std::make_unique<DeliveryStep>(*server, push, outcome, posix::unixMilliseconds()));
}

// Reports a recorded delivery to the metrics, the webhooks and the printer. status is the one the
// log returned, so it can differ from the outcome's own.
void PushServer::printDelivery(const StoredPush& push,
                               const DeliveryOutcome& outcome,
                               const std::string& status) {
  if (metrics_) {
    // Passes the delivery's own duration and the time since receipt, both in seconds: a push
    // received 1500 ms ago gives 1.5.
    metrics_->delivered(
        status, outcome.seconds,
        static_cast<double>(posix::unixMilliseconds() - push.receivedAtMs) / 1000.0);
  }
  if (status == "expired") {
    printer_.print(nlohmann::ordered_json{{"event", "expired"},
                                          {"apnsId", push.push.apnsId},
                                          {"deviceToken", push.push.deviceToken}},
                   "expired " + push.push.apnsId + " to " + shortToken(push.push.deviceToken) +
                       " (not delivered)");
    // Returns before the webhook part, so an expired push is counted and printed but not posted.
    return;
  }
  if (printer_.json() || webhooks_) {
    // The fixed members, then the report's, encoded by the worker.
    std::string line = R"({"event":"shown","apnsId":)";
    appendJsonString(line, push.push.apnsId);
    line += R"(,"deviceToken":)";
    appendJsonString(line, push.push.deviceToken);
    line += R"(,"status":)";
    appendJsonString(line, status);
    const std::string& record = outcome.recordText;
    // Splices the record's members in without its braces: {"a":1} has 7 bytes, and the 5 from
    // index 1 on give "a":1. A record of {} or null adds nothing, which avoids a dangling comma.
    if (record.size() > 2 && record.front() == '{' && record.back() == '}')
      line.append(",").append(record, 1, record.size() - 2);
    line += "}";
    // The webhooks get the shown line's text as it is printed.
    if (webhooks_)
      webhooks_->post(line);
    if (printer_.json()) {
      printer_.printLine(std::move(line));
      return;
    }
  }
  // Also reached after a webhook post when the printer isn't in JSON mode; the JSON built above
  // was then for the webhooks alone.
  std::string readable =
      status + " " + push.push.apnsId + " on " + shortToken(push.push.deviceToken);
  if (!outcome.summary.empty())
    readable += ": " + outcome.summary;
  printer_.printLine(std::move(readable));
}

// Inserts directly into the log instead of going through an intake, so no answer is produced or
// printed. The new row has its own sequence number and time of receipt, but keeps the original's
// apns-id along with the rest of the push.
std::optional<std::int64_t> PushServer::redeliver(const StoredPush& push) {
  std::int64_t now = posix::unixMilliseconds();
  std::string error;
  auto seq = log_.insertPending(push.push, now, &error);
  if (!seq)
    return std::nullopt;
  StoredPush again;
  again.seq = *seq;
  again.push = push.push;
  again.receivedAtMs = now;
  again.status = "pending";
  queue_.add(std::move(again));
  changed(*seq);
  return seq;
}

namespace {

// Removes the attachment files the encoded records name; how many went.
std::size_t removeAttachmentFiles(AttachmentStore& store, const std::vector<std::string>& records) {
  std::size_t removedFiles = 0;
  for (const auto& text : records) {
    // A record without attachments needs no decoding (most of them, from
    // background pushes).
    if (text.find("\"attachments\"") == std::string::npos ||
        text.find("\"attachments\":[]") != std::string::npos)
      continue;
    std::string error;
    // A record that can't be decoded is skipped and its files stay. Only files the store reports
    // as removed are counted, so the total can be lower than the number of attachments named.
    auto record = decodeDeliveryRecord(text, &error);
    if (!record)
      continue;
    for (const auto& attachment : record->attachments) {
      if (store.remove(attachment.storeName))
        ++removedFiles;
    }
  }
  return removedFiles;
}

}  // namespace

std::pair<std::size_t, std::size_t> PushServer::clear() {
  auto records = log_.clear();
  // The rows are gone by now; the returned records are what still names their files.
  return {records.size(), removeAttachmentFiles(store_, records)};
}

std::pair<std::size_t, std::size_t> PushServer::removeBefore(std::int64_t seq) {
  PushLog::Removed removed = log_.removeBefore(seq);
  return {removed.pushes, removeAttachmentFiles(store_, removed.records)};
}

void PushServer::setRetention(LogRetention retention) {
  // The writer's thread has a store object of its own (one thread an object).
  auto store = std::make_shared<AttachmentStore>(store_.folder(), std::string());
  // The callback shares ownership of the store, so it lives as long as the writer keeps the
  // callback. A shared pointer also keeps the lambda copyable, which std::function requires.
  writer_.setRetention(retention, [store](const PushLog::Removed& removed) {
    removeAttachmentFiles(*store, removed.records);
  });
}

// Empty without metrics. The queue gauges cover the server's main delivery queue, not the quick
// workers of the intakes.
std::string PushServer::metricsText() {
  if (!metrics_)
    return std::string();
  MetricsGauges gauges;
  gauges.queueWaiting = queue_.waiting();
  gauges.queueRunning = queue_.running();
  gauges.pushesByStatus = log_.countByStatus();
  std::tie(gauges.logFileBytes, gauges.logWalBytes) = log_.fileBytes();
  return metrics_->text(gauges);
}

// Starts from the decoded delivery record, or an empty object if there is none or it can't be
// decoded, and then sets the push's own facts. Being set later, these win over record members of
// the same name.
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
  object["seq"] = stored.seq;
  object["uniqueId"] = push.uniqueId;
  object["deviceToken"] = push.deviceToken;
  object["topic"] = push.topic;
  object["pushType"] = push.pushType;
  object["priority"] = push.priority;
  // Null stands for no expiration and stays distinct from 0, which means the push is not to be
  // stored.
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
      // Null when the name isn't one the store would give, so no link is offered for an attachment
      // that wasn't kept.
      attachments[index]["inboxURL"] = AttachmentStore::isStoreName(name)
                                           ? nlohmann::json("/api/attachments/" + name)
                                           : nlohmann::json(nullptr);
    }
  }
  std::string text = record ? dumpWithNumberTexts(object, record->userInfoNumbers, -1)
                            : object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // The payload as it came, byte for byte, when it is JSON; else its text.
  const std::string& payload = push.payload;
  // The JSON library skips a leading UTF-8 byte order mark, whose first byte is 0xef, so accept()
  // alone would pass a payload that can't be embedded inside an object. An empty payload isn't
  // valid JSON and becomes an empty string.
  bool verbatim = (payload.empty() || static_cast<unsigned char>(payload[0]) != 0xef) &&
                  nlohmann::json::accept(payload);
  // Drops the closing brace to append one more member. The object already has members, so the
  // comma fits: {"seq":7} with payload {"aps":{}} becomes {"seq":7,"payload":{"aps":{}}}.
  text.pop_back();
  text += ",\"payload\":";
  text += verbatim ? payload
                   : nlohmann::json(payload).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
  text += "}";
  return text;
}

}  // namespace push_server
