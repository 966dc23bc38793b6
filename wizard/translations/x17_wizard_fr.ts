<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr" sourcelanguage="en">
<context>
    <name>Wizard</name>
    <message>
        <source>Refresh</source>
        <translation>Actualiser</translation>
    </message>
    <message>
        <source>Also remove all content from the player (format)</source>
        <translation>Supprimer aussi tout le contenu du lecteur (formater)</translation>
    </message>
    <message>
        <source>The upgrade is being applied to your player now. Do not unplug the USB cable or power off the player until it is complete.</source>
        <translation>La mise à jour est en cours d&apos;application sur votre lecteur. Ne débranchez pas le câble USB et n&apos;éteignez pas le lecteur avant la fin.</translation>
    </message>
    <message>
        <source>The upgrade has been applied successfully.</source>
        <translation>La mise à jour a été appliquée avec succès.</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Détails</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Précédent</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Suivant &gt;</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>Terminer</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Oui</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Non</translation>
    </message>
    <message>
        <source>Are you sure you wish to cancel the upgrade process?

Cancelling a partially complete upgrade can cause your player to become unoperational until you successfully complete an upgrade.</source>
        <translation>Voulez-vous vraiment annuler la mise à jour ?

L&apos;annulation d&apos;une mise à jour partiellement appliquée peut rendre votre lecteur inutilisable jusqu&apos;à ce qu&apos;une mise à jour soit menée à bien.</translation>
    </message>
    <message>
        <source>Veltrane Firmware Wizard</source>
        <translation>Assistant de micrologiciel Veltrane</translation>
    </message>
    <message>
        <source>This wizard will allow you to transfer firmware version %1 to your Veltrane player.</source>
        <translation>Cet assistant vous permet de transférer la version %1 du micrologiciel sur votre lecteur Veltrane.</translation>
    </message>
    <message>
        <source>Before starting the upgrade you should ensure that your player contains a new or fully charged battery, is connected to your computer via USB and is switched on.</source>
        <translation>Avant de commencer la mise à jour, vérifiez que votre lecteur contient une pile neuve ou entièrement chargée, qu&apos;il est relié à l&apos;ordinateur par USB et qu&apos;il est allumé.</translation>
    </message>
    <message>
        <source>No players could be found.</source>
        <translation>Aucun lecteur n&apos;a été trouvé.</translation>
    </message>
    <message>
        <source>Player</source>
        <translation>Lecteur</translation>
    </message>
    <message>
        <source>Unavailable</source>
        <translation>Non disponible</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>Version actuelle</translation>
    </message>
    <message>
        <source>The player was not in &quot;recovery mode&quot;. Please use the Back button and follow the on-screen instructions.</source>
        <translation>Le lecteur n&apos;était pas en « mode de récupération ». Cliquez sur Précédent et suivez les instructions à l&apos;écran.</translation>
    </message>
    <message>
        <source>Are you sure you want to format your player?

Formatting the player removes your music, playlists and settings.</source>
        <translation>Voulez-vous vraiment formater votre lecteur ?

Le formatage supprime votre musique, vos listes de lecture et vos réglages.</translation>
    </message>
    <message>
        <source>The upgrade was unsuccessful.</source>
        <translation>La mise à jour a échoué.</translation>
    </message>
    <message>
        <source>Firmware Wizard</source>
        <translation>Assistant de micrologiciel</translation>
    </message>
</context>
</TS>
