// The one map between the accessibility roles of the accessibility bus and
// the desktop roles (desktop/roles.hpp) the worker speaks.
#include <atspi/atspi-constants.h>

#include <algorithm>
#include <utility>

#include "desktop_backend/accessibility_atspi.hpp"

namespace qn::desktop_backend {

namespace {

// Several accessibility roles may stand for one desktop role; a role not in
// the table reads as "unknown" (and is folded away in snapshots when nameless).
constexpr std::pair<AtspiRole, std::string_view> kRoles[] = {
    {ATSPI_ROLE_PUSH_BUTTON, "button"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "button"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "splitbutton"},
    {ATSPI_ROLE_CALENDAR, "calendar"},
    {ATSPI_ROLE_DATE_EDITOR, "calendar"},
    {ATSPI_ROLE_CHECK_BOX, "checkbox"},
    {ATSPI_ROLE_COMBO_BOX, "combobox"},
    {ATSPI_ROLE_CANVAS, "custom"},
    {ATSPI_ROLE_DRAWING_AREA, "custom"},
    {ATSPI_ROLE_EMBEDDED, "custom"},
    {ATSPI_ROLE_TABLE_CELL, "dataitem"},
    {ATSPI_ROLE_TABLE_ROW, "dataitem"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "document"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "document"},
    {ATSPI_ROLE_DOCUMENT_WEB, "document"},
    {ATSPI_ROLE_DOCUMENT_EMAIL, "document"},
    {ATSPI_ROLE_DOCUMENT_SPREADSHEET, "document"},
    {ATSPI_ROLE_DOCUMENT_PRESENTATION, "document"},
    {ATSPI_ROLE_TEXT, "edit"},
    {ATSPI_ROLE_ENTRY, "edit"},
    {ATSPI_ROLE_PASSWORD_TEXT, "edit"},
    {ATSPI_ROLE_TERMINAL, "edit"},
    {ATSPI_ROLE_GROUPING, "group"},
    {ATSPI_ROLE_FORM, "group"},
    {ATSPI_ROLE_SECTION, "group"},
    {ATSPI_ROLE_HEADER, "header"},
    {ATSPI_ROLE_COLUMN_HEADER, "headeritem"},
    {ATSPI_ROLE_ROW_HEADER, "headeritem"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "headeritem"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "headeritem"},
    {ATSPI_ROLE_LINK, "hyperlink"},
    {ATSPI_ROLE_IMAGE, "image"},
    {ATSPI_ROLE_ICON, "image"},
    {ATSPI_ROLE_ANIMATION, "image"},
    {ATSPI_ROLE_LIST, "list"},
    {ATSPI_ROLE_LIST_BOX, "list"},
    {ATSPI_ROLE_LIST_ITEM, "listitem"},
    {ATSPI_ROLE_MENU, "menu"},
    {ATSPI_ROLE_POPUP_MENU, "menu"},
    {ATSPI_ROLE_MENU_BAR, "menubar"},
    {ATSPI_ROLE_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_PANEL, "pane"},
    {ATSPI_ROLE_FILLER, "pane"},
    {ATSPI_ROLE_SCROLL_PANE, "pane"},
    {ATSPI_ROLE_SPLIT_PANE, "pane"},
    {ATSPI_ROLE_VIEWPORT, "pane"},
    {ATSPI_ROLE_LAYERED_PANE, "pane"},
    {ATSPI_ROLE_ROOT_PANE, "pane"},
    {ATSPI_ROLE_GLASS_PANE, "pane"},
    {ATSPI_ROLE_INTERNAL_FRAME, "pane"},
    {ATSPI_ROLE_OPTION_PANE, "pane"},
    {ATSPI_ROLE_DIRECTORY_PANE, "pane"},
    {ATSPI_ROLE_PAGE, "pane"},
    {ATSPI_ROLE_PROGRESS_BAR, "progressbar"},
    {ATSPI_ROLE_LEVEL_BAR, "progressbar"},
    {ATSPI_ROLE_RADIO_BUTTON, "radiobutton"},
    {ATSPI_ROLE_SCROLL_BAR, "scrollbar"},
    {ATSPI_ROLE_SEPARATOR, "separator"},
    {ATSPI_ROLE_SLIDER, "slider"},
    {ATSPI_ROLE_DIAL, "slider"},
    {ATSPI_ROLE_SPIN_BUTTON, "spinner"},
    {ATSPI_ROLE_STATUS_BAR, "statusbar"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "tab"},
    {ATSPI_ROLE_PAGE_TAB, "tabitem"},
    {ATSPI_ROLE_TABLE, "table"},
    {ATSPI_ROLE_LABEL, "text"},
    {ATSPI_ROLE_STATIC, "text"},
    {ATSPI_ROLE_CAPTION, "text"},
    {ATSPI_ROLE_HEADING, "text"},
    {ATSPI_ROLE_PARAGRAPH, "text"},
    {ATSPI_ROLE_ACCELERATOR_LABEL, "text"},
    {ATSPI_ROLE_TITLE_BAR, "titlebar"},
    {ATSPI_ROLE_TOOL_BAR, "toolbar"},
    {ATSPI_ROLE_TOOL_TIP, "tooltip"},
    {ATSPI_ROLE_TREE, "tree"},
    {ATSPI_ROLE_TREE_TABLE, "tree"},
    {ATSPI_ROLE_TREE_ITEM, "treeitem"},
    {ATSPI_ROLE_FRAME, "window"},
    {ATSPI_ROLE_WINDOW, "window"},
    {ATSPI_ROLE_DIALOG, "window"},
    {ATSPI_ROLE_ALERT, "window"},
    {ATSPI_ROLE_FILE_CHOOSER, "window"},
    {ATSPI_ROLE_COLOR_CHOOSER, "window"},
    {ATSPI_ROLE_FONT_CHOOSER, "window"},
};

}  // namespace

// Walks kRoles from the top and returns the name in the first row whose role matches. No role
// appears in two rows, so the order of rows does not affect the answer; a second row for the same
// role would never be reached. The returned view points at a string literal, so it stays valid for
// the life of the program.
std::string_view desktop_role_of(int atspi_role) {
  for (const auto& [r, name] : kRoles) {
    // The enum is cast to int, not the argument to the enum, so any number may be passed, even one
    // the header has no name for. ATSPI_ROLE_DIAL, for example, gives "slider".
    if (static_cast<int>(r) == atspi_role) return name;
  }
  // The caller gets an empty view here, not the word "unknown", and has to test for it.
  return {};
}

// Reads the same table the other way and keeps the order of its rows: "calendar" gives
// ATSPI_ROLE_CALENDAR, then ATSPI_ROLE_DATE_EDITOR. A row added to kRoles therefore changes both
// directions at once.
std::vector<int> atspi_roles_of(std::string_view desktop_role) {
  std::vector<int> out;
  for (const auto& [r, name] : kRoles) {
    // There is no early exit, because a name may stand in several rows and a search that used only
    // the first would miss elements. The comparison is exact, so "Button" matches nothing.
    if (name == desktop_role) out.push_back(static_cast<int>(r));
  }
  // Empty for a name without a row, which includes "unknown": elements with unlisted roles cannot
  // be searched for by role through this function.
  return out;
}

}  // namespace qn::desktop_backend
