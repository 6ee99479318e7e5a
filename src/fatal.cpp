#include "fatal.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <spdlog/spdlog.h>

namespace brantover::app {

std::string fatal_startup_message(std::string_view store_dir, std::string_view error_text) {
  std::string text = "Не удалось запустить Брантовер.\n"
                     "Вероятно, другая копия этой версии уже запущена.\n"
                     "Путь: ";
  text += store_dir;
  text += "\nОшибка: ";
  text += error_text;
  return text;
}

void show_fatal_error(std::string_view message) {
  std::string text(message);
  // Always on standard error too: the box is the only other trace, and there may be no display.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Брантовер");
    // Returns on OK, Enter, Escape and the close button alike.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  // Threads of the node (runtime workers, the discovery responder) are still running: leave
  // without running static destructors under their feet.
  _exit(1);
}

}  // namespace brantover::app
