// Desktop notifications through libnotify. notify_notification_show is a synchronous D-Bus call,
// so it runs on a worker thread of its own; callers only queue.
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "diag/log.h"
#include "shell/notifier.h"

namespace shell {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFreeText {
  void operator()(gchar* p) const { g_free(p); }
};

class LibnotifyNotifier : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {
    worker_ = std::thread([this] { run(); });
  }

  ~LibnotifyNotifier() override {
    {
      std::lock_guard l(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  void show(const std::string& title, const std::string& body) override {
    {
      std::lock_guard l(lock_);
      queue_.emplace_back(title, body);
    }
    wake_.notify_all();
  }

 private:
  void run() {
    // libnotify's bus proxy delivers its signals to the context that is current where it was
    // made; a private one keeps them off the GTK main loop. It is drained after each call.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      diag::log_line("[app] no se pudo preparar las notificaciones");
    }
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock l(lock_);
        wake_.wait(l, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      show_now(next.first, next.second);
      while (g_main_context_iteration(ctx, FALSE)) {
      }
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  void show_now(const std::string& title, const std::string& body) {
    // Notification servers read the body as markup; what we show is always plain text
    // (a viewer's name can hold "<" or "&").
    std::unique_ptr<gchar, GFreeText> escaped(g_markup_escape_text(body.c_str(), -1));
    std::unique_ptr<NotifyNotification, GObjectUnref> n(
        notify_notification_new(title.c_str(), escaped.get(), nullptr));
    GError* error = nullptr;
    if (!notify_notification_show(n.get(), &error)) {
      diag::log_line(std::string("[app] no se pudo mostrar la notificación: ") +
                     (error ? error->message : "error desconocido"));
      if (error) g_error_free(error);
    }
  }

  std::string app_name_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;  // under lock_
  bool stop_ = false;                                      // under lock_
  std::thread worker_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(const std::string& app_name) {
  return std::make_unique<LibnotifyNotifier>(app_name);
}

}  // namespace shell
