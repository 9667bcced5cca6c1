/*
 * Runs the slow commands in two forms: an _async form that does the work and hands its one Answer
 * to a callback, and a _command form that blocks its thread in wait_for_answer until that callback
 * fires. answer_guarded turns exceptions from the work into error answers. FolderAnswer makes the
 * folder dialog answer exactly once, even when its callback is dropped. The polling
 * wait_for_answer lets a dialog still open at shutdown release its thread with null.
 */
#include "app/handlers_async.h"

#include <chrono>
#include <exception>
#include <future>
#include <mutex>

#include "cloud/cloud.h"
#include "engine/engine.h"
#include "shell/shell.h"
#include "updater/updater.h"

namespace app {
namespace {

using nlohmann::json;

const std::string kNull = "null";

// Compact JSON that writes U+FFFD for invalid UTF-8 instead of throwing.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A task that ends by an exception answers with its description, as a failed pool task does.
template <class F>
void answer_guarded(const AnswerFn& done, F&& work) {
  // The answer is built inside the try but done runs after it, so only the work's exceptions
  // become errors; a thrown runtime_error("x") answers the error "x".
  std::optional<Answer> answer;
  try {
    answer.emplace(work());
  } catch (const std::exception& e) {
    answer.emplace(common::err(e.what()));
  } catch (...) {
    answer.emplace(common::err("task failed"));
  }
  done(std::move(*answer));
}

}  // namespace

Answer wait_for_answer(const std::function<void(AnswerFn)>& start) {
  // The promise is shared with the callback, so it lives as long as the work keeps the callback.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  start([promise](Answer a) { promise->set_value(std::move(a)); });
  try {
    return future.get();
  } catch (const std::future_error& e) {  // the work dropped its answer
    return common::err(e.what());
  }
}

Answer wait_for_answer(const std::function<void(AnswerFn)>& start, const std::function<bool()>& abandon) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // The once flag turns any later answer into a no-op; the shared promise takes a late answer
  // after the wait has already given up.
  auto once = std::make_shared<std::once_flag>();
  start([promise, once](Answer a) { std::call_once(*once, [&] { promise->set_value(std::move(a)); }); });
  // Once abandon is true, the page gets null and the work's eventual answer goes to a promise
  // nobody waits on.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (abandon()) return kNull;
  }
  try {
    return future.get();
  } catch (const std::future_error& e) {
    return common::err(e.what());
  }
}

namespace {

// Answers the page exactly once: with the dialog's choice, or null when the dialog fails or
// its callback is dropped without being called.
class FolderAnswer {
 public:
  explicit FolderAnswer(AnswerFn done) : done_(std::move(done)) {}
  // Answers null if nothing was given, which happens when the picker drops its callback and the
  // last shared copy goes.
  ~FolderAnswer() { give(std::nullopt); }
  FolderAnswer(const FolderAnswer&) = delete;
  FolderAnswer& operator=(const FolderAnswer&) = delete;
  void give(const std::optional<std::string>& chosen) {
    // Only the first call counts: choosing /tmp/clips answers "\"/tmp/clips\"", and the
    // destructor's later null is ignored.
    std::call_once(once_, [&] { done_(chosen ? dump(json(*chosen)) : kNull); });
  }

 private:
  AnswerFn done_;
  std::once_flag once_;
};

}  // namespace

void pick_folder_with(App& app, const FolderPicker& picker, AnswerFn done) {
  std::string start;
  if (AppState* st = app.state(); st && st->engine) start = st->engine->clips_dir();
  auto answer = std::make_shared<FolderAnswer>(std::move(done));
  try {
    picker(start, [answer](std::optional<std::string> chosen) { answer->give(chosen); });
  } catch (...) {
    // A picker that throws answers null here; any callback after that changes nothing.
    answer->give(std::nullopt);
  }
}

void pick_folder_async(std::shared_ptr<App> app, const nlohmann::json&, AnswerFn done) {
  shell::Shell* sh = app->shell();
  if (!sh) {
    done(kNull);
    return;
  }
  // The dialog lives on the main loop (GTK); this thread only waits for its answer.
  pick_folder_with(
      *app, [sh](const std::string& start, auto cb) { sh->pick_folder(start, std::move(cb)); },
      std::move(done));
}

void cloud_link_async(std::shared_ptr<App> app, const nlohmann::json&, AnswerFn done) {
  answer_guarded(done, [&]() -> Answer {
    AppState* st = app->state();
    if (!st || !st->cloud) return common::err("BrivonBot no está disponible");
    auto status = st->cloud->start_pairing();
    if (!status) return common::err(status.error());
    return cloud::cloud_status_json(*status);
  });
}

void cloud_unlink_async(std::shared_ptr<App> app, const nlohmann::json&, AnswerFn done) {
  answer_guarded(done, [&]() -> Answer {
    if (AppState* st = app->state(); st && st->cloud) st->cloud->unlink_request();
    return kNull;
  });
}

void check_update_async(std::shared_ptr<App> app, const nlohmann::json&, AnswerFn done) {
  // The check's own errors land in the update status; the page always gets null.
  try {
    // Exceptions are swallowed and done still runs, so the page gets exactly one null.
    if (AppState* st = app->state(); st && st->updater) st->updater->check_for_update(true);
  } catch (...) {
  }
  done(kNull);
}

void install_update_async(std::shared_ptr<App> app, const nlohmann::json&, AnswerFn done) {
  answer_guarded(done, [&]() -> Answer {
    AppState* state = app->state();
    if (!state || !state->updater) return common::err("No hay ninguna actualización disponible");
    auto st = state->updater->install_pending_update();
    if (!st) return common::err(st.error());
    return kNull;
  });
}

namespace {

template <void (*Async)(std::shared_ptr<App>, const nlohmann::json&, AnswerFn)>
Answer blocking(std::shared_ptr<App> app, const nlohmann::json& args) {
  // start calls Async at once, while the app and args captured by reference are still alive; the
  // wait then returns what Async passed to done.
  return wait_for_answer([&](AnswerFn done) { Async(std::move(app), args, std::move(done)); });
}

}  // namespace

Answer pick_folder_command(std::shared_ptr<App> app, const nlohmann::json& args) {
  // Taken before app is moved into the start lambda, so the abandon test can still ask closing().
  App& a = *app;
  return wait_for_answer([&](AnswerFn done) { pick_folder_async(std::move(app), args, std::move(done)); },
                         [&a] { return a.closing(); });
}
Answer cloud_link_command(std::shared_ptr<App> app, const nlohmann::json& args) {
  return blocking<cloud_link_async>(std::move(app), args);
}
Answer cloud_unlink_command(std::shared_ptr<App> app, const nlohmann::json& args) {
  return blocking<cloud_unlink_async>(std::move(app), args);
}
Answer check_update_command(std::shared_ptr<App> app, const nlohmann::json& args) {
  return blocking<check_update_async>(std::move(app), args);
}
Answer install_update_command(std::shared_ptr<App> app, const nlohmann::json& args) {
  return blocking<install_update_async>(std::move(app), args);
}

}  // namespace app
