<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja" sourcelanguage="en">
<context>
    <name>Wizard</name>
    <message>
        <source>Refresh</source>
        <translation>最新の情報に更新</translation>
    </message>
    <message>
        <source>Also remove all content from the player (format)</source>
        <translation>プレーヤーのすべての内容も削除する (フォーマット)</translation>
    </message>
    <message>
        <source>The upgrade is being applied to your player now. Do not unplug the USB cable or power off the player until it is complete.</source>
        <translation>現在、プレーヤーにアップグレードを適用しています。完了するまで、USB ケーブルを外したり、プレーヤーの電源を切ったりしないでください。</translation>
    </message>
    <message>
        <source>The upgrade has been applied successfully.</source>
        <translation>アップグレードは正常に適用されました。</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>詳細</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; 戻る(&amp;B)</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>次へ(&amp;N) &gt;</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>完了</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>キャンセル</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>はい(&amp;Y)</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>いいえ(&amp;N)</translation>
    </message>
    <message>
        <source>Are you sure you wish to cancel the upgrade process?

Cancelling a partially complete upgrade can cause your player to become unoperational until you successfully complete an upgrade.</source>
        <translation>アップグレードを中止しますか?

途中でアップグレードを中止すると、アップグレードが正常に完了するまでプレーヤーが動作しなくなることがあります。</translation>
    </message>
    <message>
        <source>Veltrane Firmware Wizard</source>
        <translation>Veltrane ファームウェア ウィザード</translation>
    </message>
    <message>
        <source>This wizard will allow you to transfer firmware version %1 to your Veltrane player.</source>
        <translation>このウィザードでは、ファームウェア バージョン %1 を Veltrane プレーヤーに転送できます。</translation>
    </message>
    <message>
        <source>Before starting the upgrade you should ensure that your player contains a new or fully charged battery, is connected to your computer via USB and is switched on.</source>
        <translation>アップグレードを開始する前に、プレーヤーに新品またはフル充電のバッテリーが入っていること、USB でコンピューターに接続されていること、電源が入っていることを確認してください。</translation>
    </message>
    <message>
        <source>No players could be found.</source>
        <translation>プレーヤーが見つかりませんでした。</translation>
    </message>
    <message>
        <source>Player</source>
        <translation>プレーヤー</translation>
    </message>
    <message>
        <source>Unavailable</source>
        <translation>利用できません</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>現在のバージョン</translation>
    </message>
    <message>
        <source>The player was not in &quot;recovery mode&quot;. Please use the Back button and follow the on-screen instructions.</source>
        <translation>プレーヤーが「リカバリ モード」になっていませんでした。[戻る] ボタンを使用して、画面の指示に従ってください。</translation>
    </message>
    <message>
        <source>Are you sure you want to format your player?

Formatting the player removes your music, playlists and settings.</source>
        <translation>プレーヤーをフォーマットしますか?

フォーマットすると、音楽、プレイリスト、設定がプレーヤーから削除されます。</translation>
    </message>
    <message>
        <source>The upgrade was unsuccessful.</source>
        <translation>アップグレードできませんでした。</translation>
    </message>
    <message>
        <source>Firmware Wizard</source>
        <translation>ファームウェア ウィザード</translation>
    </message>
</context>
</TS>
