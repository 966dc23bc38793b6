<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
<context>
    <name>Wizard</name>
    <message>
        <source>Refresh</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>Also remove all content from the player (format)</source>
        <translation>Auch alle Inhalte vom Player entfernen (formatieren)</translation>
    </message>
    <message>
        <source>The upgrade is being applied to your player now. Do not unplug the USB cable or power off the player until it is complete.</source>
        <translation>Die Aktualisierung wird jetzt auf Ihren Player übertragen. Ziehen Sie das USB-Kabel nicht ab und schalten Sie den Player nicht aus, bis sie abgeschlossen ist.</translation>
    </message>
    <message>
        <source>The upgrade has been applied successfully.</source>
        <translation>Die Aktualisierung wurde erfolgreich übertragen.</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Zurück</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Weiter &gt;</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>Fertig stellen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Ja</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Nein</translation>
    </message>
    <message>
        <source>Are you sure you wish to cancel the upgrade process?

Cancelling a partially complete upgrade can cause your player to become unoperational until you successfully complete an upgrade.</source>
        <translation>Möchten Sie die Aktualisierung wirklich abbrechen?

Wenn Sie eine teilweise übertragene Aktualisierung abbrechen, ist Ihr Player möglicherweise nicht mehr betriebsbereit, bis eine Aktualisierung erfolgreich abgeschlossen wurde.</translation>
    </message>
    <message>
        <source>Veltrane Firmware Wizard</source>
        <translation>Veltrane Firmware-Assistent</translation>
    </message>
    <message>
        <source>This wizard will allow you to transfer firmware version %1 to your Veltrane player.</source>
        <translation>Mit diesem Assistenten können Sie die Firmware-Version %1 auf Ihren Veltrane-Player übertragen.</translation>
    </message>
    <message>
        <source>Before starting the upgrade you should ensure that your player contains a new or fully charged battery, is connected to your computer via USB and is switched on.</source>
        <translation>Stellen Sie vor Beginn der Aktualisierung sicher, dass Ihr Player eine neue oder voll aufgeladene Batterie enthält, über USB mit dem Computer verbunden und eingeschaltet ist.</translation>
    </message>
    <message>
        <source>No players could be found.</source>
        <translation>Es wurden keine Player gefunden.</translation>
    </message>
    <message>
        <source>Player</source>
        <translation>Player</translation>
    </message>
    <message>
        <source>Unavailable</source>
        <translation>Nicht verfügbar</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>Aktuelle Version</translation>
    </message>
    <message>
        <source>The player was not in &quot;recovery mode&quot;. Please use the Back button and follow the on-screen instructions.</source>
        <translation>Der Player war nicht im „Wiederherstellungsmodus“. Klicken Sie auf „Zurück“ und folgen Sie den Anweisungen auf dem Bildschirm.</translation>
    </message>
    <message>
        <source>Are you sure you want to format your player?

Formatting the player removes your music, playlists and settings.</source>
        <translation>Möchten Sie Ihren Player wirklich formatieren?

Beim Formatieren werden Ihre Musik, Wiedergabelisten und Einstellungen vom Player entfernt.</translation>
    </message>
    <message>
        <source>The upgrade was unsuccessful.</source>
        <translation>Die Aktualisierung ist fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Firmware Wizard</source>
        <translation>Firmware-Assistent</translation>
    </message>
</context>
</TS>
