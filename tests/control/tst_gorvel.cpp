#include "gorvel.h"
#include "hostidentity.h"
#include "room.h"
#include "../configfolder.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QSignalSpy>
#include <QTest>

using namespace TAVIXLibCtl;

namespace {

// A host identity of the test's own, so that its key line is known.
const QByteArray kIdentity = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg/bckbLpKU47YkZyE
Ckvgsu4WvlCeg+cibHTuu5B6zk2hRANCAAQRbGJxQDuiZ57juLU4gPJS73k8trl9
D6DawB/XpcmeVYaToIXAlVO17QSKpyvrI2RavRJ5ljeUAQpbX1y5K3Xa
-----END PRIVATE KEY-----
-----BEGIN CERTIFICATE-----
MIIBJzCBzqADAgECAhAeZFeFWeeycteAc7xZ6BuLMAoGCCqGSM49BAMCMBUxEzAR
BgNVBAMMClRhdml4IHJvb20wIBcNMjYxMjA5MTMxODEwWhgPMjEyNjExMTUxMzE4
MTBaMBUxEzARBgNVBAMMClRhdml4IHJvb20wWTATBgcqhkjOPQIBBggqhkjOPQMB
BwNCAAQRbGJxQDuiZ57juLU4gPJS73k8trl9D6DawB/XpcmeVYaToIXAlVO17QSK
pyvrI2RavRJ5ljeUAQpbX1y5K3XaMAoGCCqGSM49BAMCA0gAMEUCIQCW88qrQljE
kCqQVwoZ9UTB5b9zw6px9Zzs49/+2nK9vQIgdJjg90EPD/wUSL4QeDxVHtTIYhCK
4nDVn4Pt0o58xkQ=
-----END CERTIFICATE-----
)";
// Its SHA-256 begins 6aa817905cdad3f7dd0cd8632f200253.
const QString kHostKeyLine = QStringLiteral("\nホストの鍵: 6aa8 1790 5cda d3f7 dd0c d863 2f20 0253");

} // namespace

Q_DECLARE_METATYPE(std::function<void(TAVIXLibCtl::Gorvel &)>)

class tst_Gorvel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void neverTakesTheFocus();
    void drawsEachStateInJapanese();
    void forwardsTheRoomsEvents();
    void impossibleCallsThrow_data();
    void impossibleCallsThrow();

private:
    QTemporaryDir m_config;
};

void tst_Gorvel::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    QVERIFY(QDir().mkpath(QFileInfo(HostIdentity::defaultPath()).absolutePath()));
    QFile identity(HostIdentity::defaultPath());
    QVERIFY(identity.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    identity.write(kIdentity);
}

void tst_Gorvel::neverTakesTheFocus()
{
    QWidget window;
    auto *control = new Gorvel(&window);
    QCOMPARE(control->focusPolicy(), Qt::NoFocus);
    QCOMPARE(control->sizeHint(), QSize(161, 33));
    QCOMPARE(control->Port(), 5120);
    QCOMPARE(control->MaxMembers(), qint16(5));
}

void tst_Gorvel::drawsEachStateInJapanese()
{
    Gorvel control;
    control.room()->setTimeouts(Timeouts{std::chrono::milliseconds(1000),
                                         std::chrono::milliseconds(1000),
                                         std::chrono::milliseconds(1000)});
    QCOMPARE(control.accessibleDescription(), QStringLiteral("未接続"));
    control.SetData(QStringLiteral("name"), QStringLiteral("H"));
    control.setPort(0);
    control.OpenServer();
    const int port = control.Port();
    QVERIFY(port > 0);
    const QString key = kHostKeyLine;
    // While hosting, the addresses to give follow the status lines: this
    // machine's, never loopback, or なし.
    QTRY_VERIFY(control.accessibleDescription().startsWith(QStringLiteral("サーバ ポート %1\n参加者 1/5人").arg(port)));
    const QStringList lines = control.accessibleDescription().split(u'\n');
    QCOMPARE(lines.size(), 4);
    static const QRegularExpression addressLine(QStringLiteral("^参加用アドレス: (なし|[0-9a-f.:]+(, [0-9a-f.:]+)*)$"));
    QVERIFY2(addressLine.match(lines[2]).hasMatch() && !lines[2].contains(QStringLiteral("127.0.0.1"))
                 && !lines[2].contains(QStringLiteral(" ::1")),
             qPrintable(lines[2]));
    const QString joinAt = u'\n' + lines[2];
    QCOMPARE(u'\n' + lines[3], key);
    QCOMPARE(control.toolTip(), control.accessibleDescription());

    Gorvel joiner;
    joiner.setServerAddress(QStringLiteral("127.0.0.1"));
    joiner.setPort(port);
    joiner.OpenClient();
    QCOMPARE(joiner.accessibleDescription(), QStringLiteral("接続中\n127.0.0.1"));
    QTRY_COMPARE(joiner.accessibleDescription(), QStringLiteral("参加中\n参加者 2/5人") + key);
    QTRY_COMPARE(control.accessibleDescription(),
                 QStringLiteral("サーバ ポート %1\n参加者 2/5人").arg(port) + joinAt + key);
    {
        // A member that cannot keep the host's key joins, and says so.
        QTemporaryFile notAFolder;
        QVERIFY(notAFolder.open());
        const ConfigFolder config(notAFolder.fileName());
        Gorvel forgetful;
        forgetful.setServerAddress(QStringLiteral("127.0.0.1"));
        forgetful.setPort(port);
        forgetful.OpenClient();
        QTRY_VERIFY2(forgetful.accessibleDescription().startsWith(
                         QStringLiteral("参加中\n参加者 3/5人") + key + QStringLiteral("\n鍵を保存できません: cannot write ")
                         + notAFolder.fileName() + QStringLiteral("/tavix/known_hosts")),
                     qPrintable(forgetful.accessibleDescription()));
    }
    control.CloseConnection();
    // The member still shows the key of the host it was in.
    QTRY_COMPARE(joiner.accessibleDescription(), QStringLiteral("未接続\nサーバが終了しました") + key);

    // A port that is taken shows in plain words.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::Any, 0));
    control.setPort(squatter.serverPort());
    control.OpenServer();
    QCOMPARE(control.room()->state(), Room::State::Idle); // at once, not when the end is raised
    QTRY_COMPARE(control.accessibleDescription(), QStringLiteral("未接続\nポートが使用中です"));
    control.show();
    QVERIFY(QTest::qWaitForWindowExposed(&control));
}

void tst_Gorvel::forwardsTheRoomsEvents()
{
    Gorvel control;
    QSignalSpy changed(&control, &Gorvel::DataChanged);
    QSignalSpy ended(&control, &Gorvel::Disconnected);
    control.SetData(QStringLiteral("name"), QStringLiteral("ぺぽらん"));
    control.setPort(0);
    control.OpenServer();
    QTRY_COMPARE(changed.size(), 1);
    QCOMPARE(changed.first().at(0).value<qint16>(), qint16(0));
    QCOMPARE(changed.first().at(2).toString(), QStringLiteral("cnt"));
    QCOMPARE(changed.first().at(3).toString(), QStringLiteral("1"));
    QCOMPARE(control.GetMemberData(0, QStringLiteral("name")), QStringLiteral("ぺぽらん"));
    QCOMPARE(control.GetData(QStringLiteral("name")), QStringLiteral("ぺぽらん"));
    QCOMPARE(control.OwnSlot(), qint16(0));
    control.CloseConnection();
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(control.OwnSlot(), qint16(-1));
}

void tst_Gorvel::impossibleCallsThrow_data()
{
    using Call = std::function<void(Gorvel &)>;
    QTest::addColumn<Call>("call");
    QTest::newRow("a negative port") << Call([](Gorvel &g) { g.setPort(-1); });
    QTest::newRow("a port beyond 65535") << Call([](Gorvel &g) { g.setPort(65536); });
    QTest::newRow("a room of no one") << Call([](Gorvel &g) { g.setMaxMembers(0); });
    QTest::newRow("a room of 257") << Call([](Gorvel &g) { g.setMaxMembers(257); });
    QTest::newRow("joining port 0") << Call([](Gorvel &g) {
        g.setPort(0);
        g.OpenClient();
    });
    QTest::newRow("a value of 32768 characters")
        << Call([](Gorvel &g) { g.SetData(QStringLiteral("chat"), QString(32768, u'x')); });
    QTest::newRow("a key of 32768 characters")
        << Call([](Gorvel &g) { g.SetData(QString(32768, u'k'), QString()); });
    QTest::newRow("a 33rd key") << Call([](Gorvel &g) {
        for (int i = 0; i < 32; ++i)
            g.SetData(QString::number(i), QStringLiteral("v"));
        g.SetData(QStringLiteral("33rd"), QStringLiteral("v"));
    });
}

void tst_Gorvel::impossibleCallsThrow()
{
    QFETCH(std::function<void(Gorvel &)>, call);
    Gorvel control;
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, call(control));
    QCOMPARE(control.room()->state(), Room::State::Idle);
    QCOMPARE(control.MaxMembers(), qint16(5));
}

QTEST_MAIN(tst_Gorvel)
#include "tst_gorvel.moc"
