// What a screen reader reads of every window of the app, in each of its
// states (the Vantry's tips card at each step, each card of the tour, the
// panel's settings page), says each thing once: no control's description
// repeats its name (a tool tip that says only the name again), and no name or
// description says a word twice in a row (a heading read again as the start
// of the words after it).
#include <map>

#include <QRegularExpression>

#include "tests/Sources/WindowFit/AllWindows.h"

using namespace mirola;
using namespace mirola::fittest;

namespace {

QStringList wordsOf(const QString& text) {
    return text.toLower().split(QRegularExpression("[^\\w]+"), Qt::SkipEmptyParts);
}

// What `text` says twice in a row: a word of letters and the same one next.
QString saidTwice(const QString& text) {
    const QStringList words = wordsOf(text);
    for (qsizetype i = 1; i < words.size(); ++i)
        if (words[i] == words[i - 1] && words[i].contains(QRegularExpression("[^\\d_]"))) return words[i];
    return {};
}

// Every shown element under `a` that is read with something twice, once
// each (with where it was met first).
void readTwice(QAccessibleInterface* a, const std::string& where, std::map<std::string, std::string>& out,
               int depth = 0) {
    if (!a || depth > 40) return;
    if (!a->state().invisible) {
        const QString name = a->text(QAccessible::Name), description = a->text(QAccessible::Description);
        const std::string read = "\"" + name.toStdString() + "\" / \"" + description.toStdString() + "\"";
        if (!description.isEmpty()) {
            const QStringList said = wordsOf(name);
            bool more = false;
            for (const QString& word : wordsOf(description)) more = more || !said.contains(word);
            if (!more) out.emplace(read + ": the description repeats the name", where);
        }
        for (const QString& text : {name, description})
            if (const QString twice = saidTwice(text); !twice.isEmpty())
                out.emplace(read + ": \"" + twice.toStdString() + "\" twice in a row", where);
    }
    for (int i = 0; i < a->childCount(); ++i) readTwice(a->child(i), where, out, depth + 1);
}

}  // namespace

TEST_F(AllWindows, EveryWindowIsReadSayingEachThingOnce) {
    std::map<std::string, std::string> twice;
    auto read = [&](QWidget* window, const std::string& where) {
        QApplication::processEvents();
        readTwice(QAccessible::queryAccessibleInterface(window), where, twice);
    };
    for (const Opened& w : windows()) {
        SCOPED_TRACE(w.name);
        w.open();
        QWidget* window = w.window();
        ASSERT_TRUE(window);
        read(window, w.name);
        if (w.name == "Vantry") {
            VantryView& view = *vantry->view();
            ASSERT_EQ(view.steps().size(), 4u) << "with the record step";
            for (int step = 0; step < int(view.steps().size()); ++step) {
                view.setTip(step);
                read(window, "Vantry tips, step " + std::to_string(step + 1));
            }
            view.setTip(std::nullopt);
        }
        if (w.name == "tour") {
            for (int card = 1; card < int(tour->model().cards().size()); ++card) {
                tour->model().setIndex(card);
                read(window, "tour card " + std::to_string(card + 1));
            }
        }
        if (w.name == "panel") {
            panel->view()->control("Settings")->click();
            read(window, "panel settings");
        }
        window->close();
        QApplication::processEvents();
    }
    EXPECT_EQ(twice, (std::map<std::string, std::string>{}));
}
