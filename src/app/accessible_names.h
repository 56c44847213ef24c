// What a screen reader calls each control. Qt names a control by its caption
// where it has one; picture buttons, lists, trees and text boxes have none,
// so they are named here: by their hint, or by the language-table message of
// what they show. Names set here are marked so that a language switch
// renames them.
#pragma once

class QWidget;

namespace kv::app {

class LanguageTable;

// Names every control below root (root included) that would otherwise have
// no accessible name.
void NameControls(QWidget* root, const LanguageTable& lang);

}  // namespace kv::app
