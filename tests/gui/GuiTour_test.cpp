/*
 * Runs the timed tour through a form's tab pages, extra steps and registered dialogs, and checks
 * its log and the findings file. Environment variables switch the tour on, set its pace and name
 * the audit file, so they must be in place before the tour is started. RunToEnd then spins the
 * event loop until the tour quits it, and the files are read afterwards. Step numbers are compared
 * exactly; clock times are checked for their form and stripped.
 */
#include "GuiTour.h"

#include <QDialog>
#include <QLabel>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "OrvoError.h"
#include "TestSupport.h"

namespace {

// Gives an empty list for a missing file, so a tour that wrote nothing shows up as a failed
// comparison. A single trailing line break adds no entry: "a\nb\n" yields "a" and "b".
QStringList FileLines(const std::string& path) {
  if (!std::filesystem::exists(path)) return {};
  QStringList lines = QString::fromStdString(ReadWholeFile(path)).split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// Log lines without their clock: "<n> <hh:nn:ss.zzz> <text>" becomes
// "<n> <text>"; error lines (two blanks first) stay as they are.
QStringList Steps(const QStringList& log) {
  // Static, so the pattern is compiled once. The group keeps the step number, which the
  // replacement below puts back without the clock.
  static const QRegularExpression clock(QStringLiteral("^(\\d+) \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
  QStringList out;
  for (const QString& line : log) {
    QString s = line;
    if (!s.startsWith(QStringLiteral("  "))) {
      // A line without a valid clock fails the test but is kept unchanged, so the later comparison
      // still shows it.
      EXPECT_TRUE(clock.match(s).hasMatch()) << line.toStdString();
      // For example "3 10:20:30.400 /pcOuter:Two" becomes "3 /pcOuter:Two".
      s.replace(clock, QStringLiteral("\\1 "));
    }
    out << s;
  }
  return out;
}

QTabWidget* Tabs(QWidget* parent, const char* name, QRect geometry) {
  auto* tabs = new QTabWidget(parent);
  tabs->setObjectName(QString::fromLatin1(name));
  tabs->setGeometry(geometry);
  return tabs;
}

// Outer tabs One, Two (holding inner tabs A and B), a hidden tab, Three;
// a cut label on the form itself, so that every state shows it.
struct TNestedForm {
  // The form is a plain member and owns the widgets parented to it, so Outer and Inner are valid
  // just as long as the struct.
  QWidget Form;
  QTabWidget* Outer;
  QTabWidget* Inner;
  TNestedForm() {
    Form.setObjectName(QStringLiteral("TestForm"));
    Form.setWindowTitle(QStringLiteral("Tour form"));
    Form.resize(400, 300);
    Outer = Tabs(&Form, "pcOuter", QRect(0, 30, 400, 270));
    Outer->addTab(new QWidget, QStringLiteral("One"));
    auto* two = new QWidget;
    Outer->addTab(two, QStringLiteral("Two"));
    // Parented to the page and not to the form; this nesting is what yields a path like
    // "/pcOuter:Two/pcInner:A".
    Inner = Tabs(two, "pcInner", QRect(5, 5, 300, 200));
    Inner->addTab(new QWidget, QStringLiteral("A"));
    Inner->addTab(new QWidget, QStringLiteral("B"));
    Outer->addTab(new QWidget, QStringLiteral("Hidden"));
    // A hidden tab keeps its index, so "Three" has index 3. The tour must skip 2 without
    // renumbering.
    Outer->setTabVisible(2, false);
    Outer->addTab(new QWidget, QStringLiteral("Three"));
    auto* cut = new QLabel(QStringLiteral("a caption far wider than the room it was given"), &Form);
    cut->setObjectName(QStringLiteral("lblCut"));
    // Only 60 pixels wide for a long caption, and outside both tab widgets, so switching pages
    // never covers it.
    cut->setGeometry(0, 0, 60, 20);
    Form.show();
  }
};

class GuiTourTest : public ::testing::Test {
 protected:
  // The dialog registry and the environment belong to the whole process, so both are cleared here
  // as well as in TearDown. The interval of 5 ms keeps a full tour short, and the audit stays off
  // unless a test calls Audit.
  void SetUp() override {
    TestApplication();
    ClearTourDialogs();
    qputenv("ORVO_GUI_TOUR", QByteArray::fromStdString(dir_.File("tour.log")));
    qputenv("ORVO_GUI_TOUR_MS", "5");
    qunsetenv("ORVO_LAYOUT_AUDIT");
  }
  void TearDown() override {
    ClearTourDialogs();
    qunsetenv("ORVO_GUI_TOUR");
    qunsetenv("ORVO_GUI_TOUR_MS");
    qunsetenv("ORVO_LAYOUT_AUDIT");
  }
  // Tests call this before RunToEnd, because the variable has to be set when the tour begins.
  void Audit() { qputenv("ORVO_LAYOUT_AUDIT", QByteArray::fromStdString(AuditPath())); }
  std::string AuditPath() const { return dir_.File("audit.txt"); }

  // Runs the event loop until the tour quits it (a guard ends a hung tour).
  static bool RunToEnd(QWidget& form, const TGuiTourExtraPage& extra = {}) {
    TGuiTour* tour = OrvoStartGuiTour(&form, extra);
    // Without a tour there is nothing to quit the loop, so exec must not be entered.
    if (!tour) return false;
    bool guard = false;
    QTimer::singleShot(20000, [&] {
      guard = true;
      QCoreApplication::quit();
    });
    QApplication::exec();
    return !guard;
  }

  QStringList Log() const { return FileLines(dir_.File("tour.log")); }

  TTempDir dir_;
};

TEST_F(GuiTourTest, SwitchedOnByItsVariableWithTheIntervalFromTheOther) {
  qunsetenv("ORVO_GUI_TOUR");
  QWidget form;
  EXPECT_EQ(OrvoStartGuiTour(&form, {}), nullptr);
  // A null Value stands for an unset variable. Text that is not a whole number, such as "x", "" or
  // "12.5", falls back to 2500; "50" is taken as it is, and "-3" is raised to 0.
  struct {
    const char* Value;
    int Ms;
  } const cases[] = {{nullptr, 2500}, {"x", 2500}, {"", 2500}, {"50", 50}, {"12.5", 2500}, {"-3", 0}};
  for (const auto& c : cases) {
    if (c.Value)
      qputenv("ORVO_GUI_TOUR_MS", c.Value);
    else
      qunsetenv("ORVO_GUI_TOUR_MS");
    EXPECT_EQ(GuiTourIntervalMs(), c.Ms) << (c.Value ? c.Value : "unset");
  }
  qputenv("ORVO_GUI_TOUR", "tour.log");
  qunsetenv("ORVO_GUI_TOUR_MS");
  TGuiTour* tour = OrvoStartGuiTour(&form, {});
  ASSERT_NE(tour, nullptr);
  // The form owns the tour, so the tour needs no delete and ends with the form at the latest.
  EXPECT_EQ(tour->parent(), &form);
  EXPECT_EQ(tour->Timer()->interval(), 2500);
  // The timer already runs when the tour is returned; the caller just has to enter the event loop.
  EXPECT_TRUE(tour->Timer()->isActive());
}

TEST_F(GuiTourTest, ToursEveryVisibleSheetAndReportsEachFindingOnce) {
  Audit();
  TNestedForm f;
  // Observed after every tour step (connected after the tour's own slot).
  std::vector<std::pair<int, int>> shown;
  TGuiTour* tour = nullptr;
  // RunToEnd creates the tour inside, out of reach from here. A zero timer fires once the loop
  // runs, when the tour already exists as a child of the form.
  QTimer::singleShot(0, [&] {
    tour = f.Form.findChild<TGuiTour*>();
    if (tour)
      QObject::connect(tour->Timer(), &QTimer::timeout, [&] {
        shown.emplace_back(f.Outer->currentIndex(), f.Inner->currentIndex());
      });
  });
  ASSERT_TRUE(RunToEnd(f.Form));
  const QStringList steps = Steps(Log());
  const QStringList expected = {
      QStringLiteral("0 Tour form (start, 400x300)"),
      QStringLiteral("1 /pcOuter:One"),
      QStringLiteral("2 /pcOuter:Two"),
      QStringLiteral("3 /pcOuter:Two/pcInner:A"),
      QStringLiteral("4 /pcOuter:Two/pcInner:B"),
      QStringLiteral("5 /pcOuter:Three"),
      QStringLiteral("6 end"),
  };
  EXPECT_EQ(steps, expected);
  // The enclosing sheet is activated with the inner one.
  const std::vector<std::pair<int, int>> pages = {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {3, 1}, {3, 1}};
  // One pair per tick, for steps 1 to 6; the start line is written without a tick. Steps 2 and 3
  // both show {1, 0} because A is already current when Two opens. Three leaves the inner widget on
  // B, and the end step changes no page.
  EXPECT_EQ(shown, pages);
  EXPECT_FALSE(f.Form.isVisible());  // the end closes the form

  // The cut label shows in every state: one finding, labelled "start".
  const QStringList audit = FileLines(AuditPath());
  // One finding and the closing count, although the label was visible through all pages.
  ASSERT_EQ(audit.size(), 2) << audit.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(audit[0].startsWith(QStringLiteral("TestForm: TEXT CUT lblCut (one line needs "))) << audit[0].toStdString();
  EXPECT_TRUE(audit[0].endsWith(QStringLiteral("\"   [start]"))) << audit[0].toStdString();
  EXPECT_EQ(audit[1], QStringLiteral("1 finding(s)"));
}

TEST_F(GuiTourTest, WithoutTheAuditVariableNoFindingsFile) {
  TNestedForm f;
  ASSERT_TRUE(RunToEnd(f.Form));
  // The start line, five pages and the end line: the audit variable does not change the tour
  // itself.
  EXPECT_EQ(Log().size(), 7);
  EXPECT_FALSE(std::filesystem::exists(AuditPath()));
}

TEST_F(GuiTourTest, ExtraStepsFollowThePages) {
  QWidget form;
  form.setObjectName(QStringLiteral("Plain"));
  form.setWindowTitle(QStringLiteral("Plain"));
  form.resize(200, 100);
  form.show();
  // Index 0 gives a label, index 1 throws and higher ones give an empty string. The error line
  // takes no step number, so the end is step 2 and not 3.
  const auto extra = [](int index) -> QString {
    if (index == 1) throw EOrvoError("no second extra");
    return index == 0 ? QStringLiteral("extra zero") : QString();
  };
  ASSERT_TRUE(RunToEnd(form, extra));
  // An error asking for a step is logged; no label is the end of them.
  EXPECT_EQ(Steps(Log()).mid(1).join(QLatin1Char('|')).toStdString(), "1 extra zero|  no second extra|2 end");
}

// Stands for a dialog that cannot be made: returning null is reported as "not created", unlike an
// exception, whose message is logged.
QWidget* MakeNothing(QWidget*) { return nullptr; }

TEST_F(GuiTourTest, RegisteredDialogsPageByPageAndFailuresAsFindings) {
  Audit();
  // A QPointer turns null when its object is deleted, which lets the test see later that the
  // dialog was freed.
  QPointer<QWidget> made;
  bool visibleWhileToured = false;
  OrvoGuiTourDialogM(QStringLiteral("Broken"), [](QWidget*) -> QWidget* { throw EOrvoError("no data"); });
  OrvoGuiTourDialog(QStringLiteral("Empty"), &MakeNothing);
  OrvoGuiTourDialogM(QStringLiteral("Settings"), [&](QWidget* owner) -> QWidget* {
    auto* dialog = new QDialog(owner);
    dialog->setObjectName(QStringLiteral("dlgSettings"));
    dialog->resize(300, 200);
    QTabWidget* tabs = Tabs(dialog, "pcSettings", QRect(0, 0, 300, 200));
    tabs->addTab(new QWidget, QStringLiteral("General"));
    tabs->addTab(new QWidget, QStringLiteral("Expert"));
    made = dialog;
    // Fires from the event loop after the dialog was handed over. It tests the pointer first,
    // since the dialog may be gone by then.
    QTimer::singleShot(1, [&] { visibleWhileToured = made && made->isVisible(); });
    return dialog;
  });
  // Registered without a name; the log shows the class name, "dialog QDialog".
  OrvoGuiTourDialogClass<QDialog>();
  // Names are unique; nothing registers without a function.
  OrvoGuiTourDialog(QStringLiteral("Empty"), nullptr);
  OrvoGuiTourDialogM(QStringLiteral("Settings"), [](QWidget*) -> QWidget* { return nullptr; });
  OrvoGuiTourDialog(QStringLiteral("Missing"), nullptr);
  OrvoGuiTourDialogM(QStringLiteral("MissingM"), {});
  // Broken, Empty, Settings and QDialog. The second Settings returns null, so if it had replaced
  // the first, the log would say "not created" instead of listing the pages.
  ASSERT_EQ(TourDialogs().size(), 4u);

  QWidget form;
  form.setObjectName(QStringLiteral("Plain"));
  form.resize(200, 100);
  form.show();
  ASSERT_TRUE(RunToEnd(form));
  // The two failures take no number, so Settings is step 1. The plain QDialog has no tabs and
  // therefore takes a single step.
  const QStringList expected = {QStringLiteral("  Broken: no data"),
                          QStringLiteral("  Empty: not created"),
                          QStringLiteral("1 dialog Settings"),
                          QStringLiteral("2 Settings/pcSettings:General"),
                          QStringLiteral("3 Settings/pcSettings:Expert"),
                          QStringLiteral("4 dialog QDialog"),
                          QStringLiteral("5 end")};
  EXPECT_EQ(Steps(Log()).mid(1), expected);
  EXPECT_TRUE(visibleWhileToured);
  // The owner form is still alive here, so the dialog was deleted by the tour and not along with
  // its parent.
  EXPECT_TRUE(made.isNull());  // freed after its pages
  const QStringList audit = FileLines(AuditPath());
  const QStringList findings = {QStringLiteral("Broken: cannot show: no data"),
                                QStringLiteral("Empty: cannot show: not created"), QStringLiteral("2 finding(s)")};
  EXPECT_EQ(audit, findings);
}

}  // namespace
