/*
 * Queues callables as one-shot GLib idle sources at default or idle priority, each kept on the
 * heap until it has run.
 */
#include "shell/gtk/main_loop.h"

#include <glib.h>

namespace shell::gtk {

namespace {

void post_at(int priority, std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after one run triggers the destroy callback, which deletes the job.
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

void post_to_main_loop(std::function<void()> fn) { post_at(G_PRIORITY_DEFAULT, std::move(fn)); }

void post_to_main_loop_when_idle(std::function<void()> fn) { post_at(G_PRIORITY_DEFAULT_IDLE, std::move(fn)); }

}  // namespace shell::gtk
