// The About box: the installed components, the versions in debug mode, the publisher and the
// certificate's dates. It is also where the hidden key sequences are typed.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>

#include "key_sequences.h"

class QMessageBox;

namespace quillar::monitor {

struct Monitor;

class AboutBox {
  public:
    // toggleDebugMode runs when a key sequence is typed in the box.
    AboutBox(Monitor& monitor, std::function<void()> toggleDebugMode);
    ~AboutBox();

    // Shows the box and returns when it is closed; returns at once while one is open.
    void show();
    // Closes an open box (from any thread).
    void close();

    // The box's text for the current language, debug mode and files.
    std::string text() const;

  private:
    Monitor& monitor_;
    std::function<void()> toggleDebugMode_;
    std::unique_ptr<KeySequences> sequences_; // registered with the first box
    QPointer<QMessageBox> open_;
};

// The Windows virtual-key code of a Qt key (letters, digits, function keys, arrows, editing
// keys, modifiers, the keypad); 0 for keys without one.
int virtualKeyOf(int qtKey, bool keypad);

} // namespace quillar::monitor
