<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it" sourcelanguage="en">
<context>
    <name>Wizard</name>
    <message>
        <source>Refresh</source>
        <translation>Aggiorna</translation>
    </message>
    <message>
        <source>Also remove all content from the player (format)</source>
        <translation>Rimuovi anche tutto il contenuto del lettore (formatta)</translation>
    </message>
    <message>
        <source>The upgrade is being applied to your player now. Do not unplug the USB cable or power off the player until it is complete.</source>
        <translation>L&apos;aggiornamento è in corso sul lettore. Non scollegare il cavo USB e non spegnere il lettore finché non è completato.</translation>
    </message>
    <message>
        <source>The upgrade has been applied successfully.</source>
        <translation>L&apos;aggiornamento è stato applicato correttamente.</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Dettagli</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Indietro</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Avanti &gt;</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>Fine</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annulla</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Sì</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;No</translation>
    </message>
    <message>
        <source>Are you sure you wish to cancel the upgrade process?

Cancelling a partially complete upgrade can cause your player to become unoperational until you successfully complete an upgrade.</source>
        <translation>Annullare l&apos;aggiornamento?

Se si annulla un aggiornamento parzialmente completato, il lettore potrebbe non funzionare finché non si completa correttamente un aggiornamento.</translation>
    </message>
    <message>
        <source>Veltrane Firmware Wizard</source>
        <translation>Procedura guidata firmware Veltrane</translation>
    </message>
    <message>
        <source>This wizard will allow you to transfer firmware version %1 to your Veltrane player.</source>
        <translation>Questa procedura guidata consente di trasferire la versione %1 del firmware sul lettore Veltrane.</translation>
    </message>
    <message>
        <source>Before starting the upgrade you should ensure that your player contains a new or fully charged battery, is connected to your computer via USB and is switched on.</source>
        <translation>Prima di iniziare l&apos;aggiornamento, assicurarsi che il lettore contenga una batteria nuova o completamente carica, sia collegato al computer tramite USB e sia acceso.</translation>
    </message>
    <message>
        <source>No players could be found.</source>
        <translation>Nessun lettore trovato.</translation>
    </message>
    <message>
        <source>Player</source>
        <translation>Lettore</translation>
    </message>
    <message>
        <source>Unavailable</source>
        <translation>Non disponibile</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>Versione attuale</translation>
    </message>
    <message>
        <source>The player was not in &quot;recovery mode&quot;. Please use the Back button and follow the on-screen instructions.</source>
        <translation>Il lettore non era in &quot;modalità di ripristino&quot;. Fare clic su Indietro e seguire le istruzioni visualizzate.</translation>
    </message>
    <message>
        <source>Are you sure you want to format your player?

Formatting the player removes your music, playlists and settings.</source>
        <translation>Formattare il lettore?

La formattazione rimuove dal lettore la musica, le playlist e le impostazioni.</translation>
    </message>
    <message>
        <source>The upgrade was unsuccessful.</source>
        <translation>L&apos;aggiornamento non è riuscito.</translation>
    </message>
    <message>
        <source>Firmware Wizard</source>
        <translation>Procedura guidata firmware</translation>
    </message>
</context>
</TS>
