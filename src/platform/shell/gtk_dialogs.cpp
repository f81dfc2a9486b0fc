/*
 * Shows GTK message boxes and native file choosers without blocking: each call builds a dialog,
 * shows it and returns, and the answer comes later from the main loop. The caller's callback
 * travels in a small heap object passed as the signal's user data, which the response handler
 * deletes. Open and save share one path that differs only by the chooser action.
 */
#include "talvorn/platform/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "talvorn/encoding/text.hpp"

namespace talvorn::platform {

namespace {

// A case-insensitive glob for one extension: "exe" becomes "*.[eE][xX][eE]".
std::string extension_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        char lower = text::ascii_lower(c);
        char upper = text::ascii_upper(c);
        // Only letters differ between the two cases, so digits pass through unchanged: "7z" gives
        // "*.7[zZ]".
        if (lower != upper) {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Inside brackets a glob character stands for itself, so an extension containing "*"
            // matches a literal star rather than anything.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// Each new filter starts with a floating reference that the chooser takes over, so it is not
// released here. A filter without extensions has no patterns and matches no file.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

struct ChooserRun {
    PathAnswer done;
};

// Answers with the chosen path, or with none when the user cancels or the choice has no local file
// name. The callback is moved out before its holder is deleted, and it runs last, when the
// dialog's own reference has been dropped, so it may start another dialog.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* run = static_cast<ChooserRun*>(data);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name) {
            path = name;
            g_free(name);
        }
    }
    PathAnswer done = std::move(run->done);
    delete run;
    // Drops the reference that creating the native dialog gave to show_chooser, which keeps the
    // dialog alive until the response.
    g_object_unref(dialog);
    done(path);
}

void show_chooser(GtkWindow* parent, GtkFileChooserAction action, const FileRequest& request,
                  PathAnswer done) {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    const char* fallback_title = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "Save File"
                                 : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Choose Folder"
                                                                                   : "Open File";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : fallback_title, parent, action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Filters apply to files only, so a folder picker ignores them.
    if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) add_filters(chooser, request.filters);
    if (request.default_path && !request.default_path->empty()) {
        std::filesystem::path p(*request.default_path);
        std::error_code ec;
        // A save target may not exist yet, so its folder and name are set separately:
        // "/home/u/log.txt" starts in "/home/u" with "log.txt" filled in. A bare name leaves the
        // folder to GTK, and an existing folder is opened with no name suggested.
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (std::filesystem::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else {
                if (p.has_parent_path())
                    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            }
        } else if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            // For opening, the path is taken as an existing file to preselect in its folder.
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Without a default path a save still has to ask before replacing a file.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    auto* run = new ChooserRun{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageRun {
    std::function<void()> done;
};

// The response code is ignored because closing the box counts the same as pressing OK: either way
// the caller is told once that the message is done.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
    auto* run = static_cast<MessageRun*>(data);
    auto done = std::move(run->done);
    delete run;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done();
}

}  // namespace

void GtkDialogs::message(MessageRequest request, std::function<void()> done) {
    // An unknown kind is shown as plain information.
    GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                          : request.kind == "warning" ? GTK_MESSAGE_WARNING
                                                      : GTK_MESSAGE_INFO;
    // The text is passed as an argument to "%s", so a percent sign in it is shown as written and
    // not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_OK, "%s", request.message.c_str());
    if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
    auto* run = new MessageRun{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), run);
    gtk_widget_show(dialog);
}

void GtkDialogs::open(FileRequest request, PathAnswer done) {
    show_chooser(
        parent_,
        request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        request, std::move(done));
}

void GtkDialogs::save(FileRequest request, PathAnswer done) {
    show_chooser(parent_, GTK_FILE_CHOOSER_ACTION_SAVE, request, std::move(done));
}

}  // namespace talvorn::platform
