#pragma once

#include "talvorn/platform/page_bridge.hpp"

typedef struct _GtkWindow GtkWindow;

namespace talvorn::platform {

// Message boxes (GtkMessageDialog) and file and folder pickers (GtkFileChooserNative) for the
// page, modal to the given window. Main thread; the dialogs do not block the loop, and `done`
// runs on the main thread when the player answers.
class GtkDialogs : public DialogService {
  public:
    explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

    void message(MessageRequest request, std::function<void()> done) override;
    void open(FileRequest request, PathAnswer done) override;
    void save(FileRequest request, PathAnswer done) override;

  private:
    GtkWindow* parent_;
};

}  // namespace talvorn::platform
