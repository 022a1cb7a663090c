// The native folder picker and message boxes. Both are shown without a nested main loop: the
// page's promise is answered from the dialog's "response" signal on the GTK main thread.

#include <memory>

#include <gtk/gtk.h>

#include "shell/main_window.hpp"
#include "shell/services.hpp"

namespace tessary::shell {
namespace {

// Carries the page's answer while the dialog is open. It is allocated when the signal is
// connected, and the response handler takes it back and frees it.
struct Pending {
  Answer answer;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // Stays JSON null unless a folder was accepted and has a local path, so cancelling answers null
  // rather than an error.
  OrderedJson result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      result = path;
      // The JSON holds its own copy of the path; GTK's string belongs to the caller.
      g_free(path);
    }
  }
  // Drops the reference that pick_folder got on creation and left with the open dialog.
  g_object_unref(dialog);
  pending->answer(result);
}

}  // namespace

void WindowHost::pick_folder(const bridge::FolderRequest& request, Answer answer) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.value_or("Choose a folder").c_str(), window_.window(),
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  // Keeps the choice to folders that have a file system path, which the response handler asks for.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response),
                   new Pending{std::move(answer)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

GtkMessageType message_type(bridge::MessageKind kind) {
  switch (kind) {
    case bridge::MessageKind::kWarning:
      return GTK_MESSAGE_WARNING;
    case bridge::MessageKind::kError:
      return GTK_MESSAGE_ERROR;
    // Leaves the switch for the shared return, which also covers a value outside the enum.
    case bridge::MessageKind::kInfo:
      break;
  }
  return GTK_MESSAGE_INFO;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // The box is gone before the answer runs, so nothing that follows from it meets an open dialog.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Only the confirm button confirms; Escape or closing the box counts as cancelled.
  pending->answer(OrderedJson(response == GTK_RESPONSE_OK));
}

}  // namespace

void WindowHost::show_message(const bridge::MessageBoxRequest& r, Answer answer) {
  const bool titled = !r.title.empty();
  // With a title, the title is the main line and the text goes below it; without one, the text
  // moves up. The "%s" keeps a text such as "100% done" from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      window_.window(),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(r.kind), GTK_BUTTONS_NONE, "%s", titled ? r.title.c_str() : r.text.c_str());
  if (titled) {
    gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", r.text.c_str());
  }
  // Without a cancel label the box has one button, yet closing it still answers false.
  if (r.cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), r.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new Pending{std::move(answer)});
  gtk_widget_show_all(dialog);
}

}  // namespace tessary::shell
