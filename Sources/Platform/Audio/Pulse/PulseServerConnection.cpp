/*
 * Owns libpulse's threaded main loop and the context on it, and mirrors the server's sinks and
 * sources into a device table. Connecting subscribes to events and loads the devices; afterwards
 * events on the loop thread keep the table current through edit(), which hands the resulting
 * changes to observers on a serial queue. Functions ending in Locked need the main loop's lock,
 * while the table and the observer list have mutexes of their own, so readers need not wait for
 * the loop. Blocking calls sleep until a callback signals the loop or a deadline passes.
 */
#include "Platform/Audio/Pulse/PulseServerConnection.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include <pulse/error.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include "Platform/Audio/Pulse/PulseLock.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

struct SinkInputQuery {
  pa_threaded_mainloop* mainLoop;
  std::vector<BackendApplication> applications;
};

// libpulse calls this once per sink input and a last time with a non-zero `eol` at the end of the
// list or on an error. Only that last call wakes the waiting sinkInputs().
void sinkInputInfo(pa_context* /*context*/, const pa_sink_input_info* info, int eol, void* userdata) {
  auto& query = *static_cast<SinkInputQuery*>(userdata);
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(query.mainLoop, 0);
    return;
  }
  BackendApplication application;
  const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
  application.name = name != nullptr ? name : text(info->name);
  if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID); pid != nullptr) {
    std::int32_t value = 0;
    const auto* end = pid + std::strlen(pid);
    // "1234" gives process id 1234; text that does not begin with a number leaves the id at its
    // default.
    if (std::from_chars(pid, end, value).ec == std::errc{}) application.processID = value;
  }
  query.applications.push_back(std::move(application));
}

void signalMainLoop(pa_context* /*context*/, int /*success*/, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

std::unique_ptr<PulseServerConnection> PulseServerConnection::make(Options options) {
  pa_threaded_mainloop* mainLoop = pa_threaded_mainloop_new();
  if (mainLoop == nullptr) return nullptr;
  pa_threaded_mainloop_set_name(mainLoop, "pulse.mainloop");
  // Only the loop's thread starts here; the server is first contacted in ensureConnected().
  if (pa_threaded_mainloop_start(mainLoop) < 0) {
    pa_threaded_mainloop_free(mainLoop);
    return nullptr;
  }
  return std::unique_ptr<PulseServerConnection>(new PulseServerConnection(std::move(options), mainLoop));
}

PulseServerConnection::PulseServerConnection(Options options, pa_threaded_mainloop* mainLoop)
    : options_(std::move(options)), mainLoop_(mainLoop) {}

PulseServerConnection::~PulseServerConnection() {
  {
    // The lock covers the context only and is released before the stop, which waits for the loop
    // thread; that thread may need the lock to finish.
    const PulseLock lock(mainLoop_);
    dropContextLocked();
  }
  pa_threaded_mainloop_stop(mainLoop_);
  pa_threaded_mainloop_free(mainLoop_);
}

bool PulseServerConnection::ensureConnected() {
  // The loop thread cannot wait for events that it has to dispatch itself, so it gets the present
  // state.
  if (pa_threaded_mainloop_in_thread(mainLoop_) != 0) return connected_;
  const PulseLock lock(mainLoop_);
  const auto deadline = Clock::now() + options_.connectTimeout;
  // Another caller is connecting: its outcome is ours.
  while (connecting_) {
    if (!waitSignalLocked(deadline) && Clock::now() >= deadline) return connected_;
  }
  if (connected_) return true;

  // Waiting below releases the loop's lock, so this flag is what keeps a second caller from
  // starting another attempt meanwhile.
  connecting_ = true;
  // A lost connection leaves its dead context in place, since contextStateChanged() only clears
  // the flag and the table.
  dropContextLocked();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainLoop_), Constants::clientName);
  bool ready = context_ != nullptr;
  if (ready) {
    pa_context_set_state_callback(context_, &PulseServerConnection::contextStateChanged, this);
    pa_context_set_subscribe_callback(context_, &PulseServerConnection::serverEvent, this);
    // No autospawn: a server that is not running stays a server that is not there.
    ready = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }
  // The state is read before each wait, so a change that came earlier is not missed. A failed or
  // terminated context ends the loop without using up the time-out.
  while (ready) {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) ready = false;
    else if (!waitSignalLocked(deadline) && Clock::now() >= deadline) ready = false;
  }
  if (ready) {
    // Connected from here on, so that a server lost while loading is noticed like any other loss.
    connected_ = true;
    // Loading gets a deadline of its own, so with a 500 ms time-out the whole call can take about
    // a second.
    const auto loadDeadline = Clock::now() + options_.connectTimeout;
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    // Subscribed before the lists are read: a device that appears during the load is then
    // announced by an event, and one seen both ways is merely refreshed by its key.
    waitLocked(pa_context_subscribe(context_, mask, signalMainLoop, mainLoop_), loadDeadline);
    loadDevicesLocked(loadDeadline);
  } else {
    dropContextLocked();
  }
  connecting_ = false;
  // Wakes the callers held in the `connecting_` loop above, which then return this attempt's
  // outcome.
  pa_threaded_mainloop_signal(mainLoop_, 0);
  return connected_;
}

void PulseServerConnection::reconnectIfDue() {
  if (connected_ || pa_threaded_mainloop_in_thread(mainLoop_) != 0) return;
  {
    const std::lock_guard lock(retryMutex_);
    const auto now = Clock::now();
    if (now - lastRetry_ < Constants::retryInterval) return;
    // Noted before the attempt, so a failed one counts too. The mutex is released before
    // connecting, so other queries inside the interval return at once instead of queueing behind
    // this one.
    lastRetry_ = now;
  }
  ensureConnected();
}

// Waits for one signal, giving up at the deadline. libpulse's wait has no time-out, so a timer on
// the loop signals in its place. A signal may be meant for another waiter, so true only says that
// something happened, and callers check their condition again. False can come early if the wall
// clock behind the timer jumps, which is why they also compare the steady clock.
bool PulseServerConnection::waitSignalLocked(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline || pa_threaded_mainloop_in_thread(mainLoop_) != 0) return false;
  struct Alarm {
    pa_threaded_mainloop* mainLoop;
    bool rang = false;
  } alarm{mainLoop_};
  const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
  timeval due{};
  // The cast to microseconds rounds down, so one is added to keep the timer from ringing before
  // the deadline: 1.5 µs left becomes 1, then 2.
  pa_timeval_add(pa_gettimeofday(&due), static_cast<pa_usec_t>(remaining.count()) + 1);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainLoop_);
  pa_time_event* timer = api->time_new(
      api, &due,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto& ringing = *static_cast<Alarm*>(userdata);
        ringing.rang = true;
        pa_threaded_mainloop_signal(ringing.mainLoop, 0);
      },
      &alarm);
  // Releases the loop's lock while asleep and holds it again on return, so anything the lock
  // guards may have changed.
  pa_threaded_mainloop_wait(mainLoop_);
  // Freed before returning because its callback writes to `alarm` on this stack frame.
  if (timer != nullptr) api->time_free(timer);
  return !alarm.rang;
}

// Takes over the caller's reference to the operation and releases it on every path. Null, which
// libpulse returns when a request could not be made, counts as failure, and so does an operation
// cancelled because the context was disconnected.
bool PulseServerConnection::waitLocked(pa_operation* operation, Clock::time_point deadline) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (!waitSignalLocked(deadline) && Clock::now() >= deadline) {
      pa_operation_cancel(operation);  // its callback must not run with what the caller hands it
      break;
    }
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

void PulseServerConnection::dropContextLocked() {
  if (context_ == nullptr) return;
  // The callbacks go first, because disconnecting changes the state and contextStateChanged()
  // would take that for a lost server.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  connected_ = false;
}

void PulseServerConnection::loadDevicesLocked(Clock::time_point deadline) {
  // Sinks before sources, so a sink comes before its monitor in the device order.
  waitLocked(pa_context_get_server_info(context_, &PulseServerConnection::serverInfo, this), deadline);
  waitLocked(pa_context_get_sink_info_list(context_, &PulseServerConnection::sinkInfo, this), deadline);
  waitLocked(pa_context_get_source_info_list(context_, &PulseServerConnection::sourceInfo, this), deadline);
}

void PulseServerConnection::contextStateChanged(pa_context* context, void* userdata) {
  auto& self = *static_cast<PulseServerConnection*>(userdata);
  const auto state = pa_context_get_state(context);
  // Intermediate states wake nobody, since ensureConnected() only acts on ready or failed.
  if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) pa_threaded_mainloop_signal(self.mainLoop_, 0);
  // A failure before `connected_` is set belongs to the attempt in ensureConnected(), which cleans
  // up by itself; only an established connection counts as lost.
  if (PA_CONTEXT_IS_GOOD(state) || !self.connected_) return;
  // The server went away: its devices went with it. Streams hear of it through their own states.
  self.connected_ = false;
  self.edit([](PulseDeviceTable& table) { return table.clear(); });
  self.info(std::string("The PulseAudio server connection was lost: ") + pa_strerror(pa_context_errno(context)));
}

void PulseServerConnection::serverEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                        void* userdata) {
  auto& self = *static_cast<PulseServerConnection*>(userdata);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto event = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  pa_operation* operation = nullptr;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    operation = pa_context_get_server_info(context, &PulseServerConnection::serverInfo, userdata);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    const bool isSink = facility == PA_SUBSCRIPTION_EVENT_SINK;
    // A removed device can no longer be queried, so its key is enough. New and changed devices are
    // both asked for again, and update() tells the two apart.
    if (event == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self.edit([&](PulseDeviceTable& table) { return table.remove(PulseDeviceKey{isSink, index}); });
    } else if (isSink) {
      operation = pa_context_get_sink_info_by_index(context, index, &PulseServerConnection::sinkInfo, userdata);
    } else {
      operation = pa_context_get_source_info_by_index(context, index, &PulseServerConnection::sourceInfo, userdata);
    }
  }
  // The reply comes through the callback; nobody waits for it here.
  if (operation != nullptr) pa_operation_unref(operation);
}

void PulseServerConnection::sinkInfo(pa_context* /*context*/, const pa_sink_info* info, int eol, void* userdata) {
  auto& self = *static_cast<PulseServerConnection*>(userdata);
  // The end of a list, or an error such as a device that vanished before the query was answered.
  // It wakes loadDevicesLocked(); for a query made by serverEvent() nobody need be waiting.
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(self.mainLoop_, 0);
    return;
  }
  const PulseDeviceInfo device{text(info->name), text(info->description), info->sample_spec.channels,
                               info->sample_spec.rate, false, text(info->monitor_source_name)};
  self.edit([&](PulseDeviceTable& table) { return table.update(PulseDeviceKey{true, info->index}, device); });
}

void PulseServerConnection::sourceInfo(pa_context* /*context*/, const pa_source_info* info, int eol, void* userdata) {
  auto& self = *static_cast<PulseServerConnection*>(userdata);
  if (eol != 0 || info == nullptr) {
    pa_threaded_mainloop_signal(self.mainLoop_, 0);
    return;
  }
  // A source that belongs to a sink is that sink's monitor; a real input has no sink index here.
  const PulseDeviceInfo device{text(info->name), text(info->description), info->sample_spec.channels,
                               info->sample_spec.rate, info->monitor_of_sink != PA_INVALID_INDEX, {}};
  self.edit([&](PulseDeviceTable& table) { return table.update(PulseDeviceKey{false, info->index}, device); });
}

void PulseServerConnection::serverInfo(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
  auto& self = *static_cast<PulseServerConnection*>(userdata);
  if (info != nullptr) {
    self.edit([&](PulseDeviceTable& table) {
      return table.setDefaults(text(info->default_source_name), text(info->default_sink_name));
    });
  }
  // Signalled even without info, or the waiting load would sleep until its deadline.
  pa_threaded_mainloop_signal(self.mainLoop_, 0);
}

std::vector<BackendDevice> PulseServerConnection::devices() const {
  const std::lock_guard lock(tableMutex_);
  return table_.devices();
}

std::optional<BackendDevice> PulseServerConnection::device(BackendDeviceID id) const {
  const std::lock_guard lock(tableMutex_);
  const auto* entry = table_.find(id);
  if (entry == nullptr) return std::nullopt;
  // Returns a copy, because the entry pointer is good only while the table's mutex is held.
  return entry->device;
}

BackendDeviceID PulseServerConnection::defaultInputDevice() const {
  const std::lock_guard lock(tableMutex_);
  return table_.defaultInput();
}

BackendDeviceID PulseServerConnection::defaultOutputDevice() const {
  const std::lock_guard lock(tableMutex_);
  return table_.defaultOutput();
}

// Finds the source to record: for an input stream the device's own name, for the other kind the
// sink's monitor. A microphone asked for as loopback has no output channels and gives
// noSuchDirection. On success `error` is left untouched.
std::optional<PulseServerConnection::RecordTarget> PulseServerConnection::recordTarget(BackendStreamKind kind,
                                                                                        BackendDeviceID id,
                                                                                        std::error_code& error) const {
  const std::lock_guard lock(tableMutex_);
  const auto* entry = table_.find(id);
  if (entry == nullptr) {
    error = BackendError::unknownDevice;
    return std::nullopt;
  }
  if (kind == BackendStreamKind::input) {
    if (entry->device.inputChannels() == 0) {
      error = BackendError::noSuchDirection;
      return std::nullopt;
    }
    return RecordTarget{entry->device, entry->device.uid};
  }
  if (entry->device.outputChannels() == 0 || entry->monitorSourceName.empty()) {
    error = BackendError::noSuchDirection;
    return std::nullopt;
  }
  return RecordTarget{entry->device, entry->monitorSourceName};
}

AnyCancellable PulseServerConnection::observeDevices(std::function<void(const BackendDeviceChange&)> observer) {
  auto entry = std::make_shared<Observer>();
  entry->callback = std::move(observer);
  {
    const std::lock_guard lock(observersMutex_);
    observers_.push_back(entry);
  }
  // Holds only the entry, so the handle may outlive the connection.
  return AnyCancellable([entry] {
    // report() holds this mutex during a callback, so cancelling from another thread waits for a
    // running call to finish, and no further call starts after it.
    const std::lock_guard lock(entry->mutex);
    entry->active = false;
  });
}

void PulseServerConnection::edit(const std::function<PulseDeviceTable::Changes(PulseDeviceTable&)>& change) {
  PulseDeviceTable::Changes changes;
  {
    const std::lock_guard lock(tableMutex_);
    changes = change(table_);
  }
  // Called after the table's mutex is released, so the two mutexes are never held together.
  report(std::move(changes));
}

void PulseServerConnection::report(PulseDeviceTable::Changes changes) {
  if (changes.empty()) return;
  std::vector<std::shared_ptr<Observer>> observers;
  {
    const std::lock_guard lock(observersMutex_);
    // Cancelled observers are dropped here, at the next report, because the handle cannot reach
    // the list.
    std::erase_if(observers_, [](const std::shared_ptr<Observer>& o) { return !o->active; });
    observers = observers_;
  }
  if (observers.empty()) return;
  // The job holds all it uses: the connection may be gone by the time it runs.
  queue_.async([observers = std::move(observers), changes = std::move(changes)] {
    // Changes form the outer loop, so with a removal followed by a new default, all observers hear
    // of the removal first.
    for (const auto& change : changes) {
      for (const auto& observer : observers) {
        const std::lock_guard lock(observer->mutex);
        // Asked again here, since an observer may have been cancelled while the job was queued.
        if (!observer->active || !observer->callback) continue;
        try {
          observer->callback(change);
        } catch (...) {
          // One observer's fault must not keep the change from the others.
        }
      }
    }
  });
}

std::vector<BackendApplication> PulseServerConnection::sinkInputs() {
  if (pa_threaded_mainloop_in_thread(mainLoop_) != 0) return {};
  const PulseLock lock(mainLoop_);
  if (!connected_ || context_ == nullptr) return {};
  // The query lives on this stack frame, which is sound because waitLocked() cancels the operation
  // on a time-out, so no late reply can write to it. A list cut short that way is discarded whole.
  SinkInputQuery query{mainLoop_, {}};
  if (!waitLocked(pa_context_get_sink_input_info_list(context_, sinkInputInfo, &query),
                  Clock::now() + options_.connectTimeout)) {
    return {};
  }
  return std::move(query.applications);
}

void PulseServerConnection::post(std::function<void()> job) { queue_.async(std::move(job)); }

void PulseServerConnection::info(std::string message) {
  if (!options_.info) return;
  // The function is copied into the job so that a message still queued does not depend on the
  // connection.
  queue_.async([sink = options_.info, message = std::move(message)] { sink(message); });
}

}  // namespace platform
