<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es" sourcelanguage="en">
<context>
    <name>Wizard</name>
    <message>
        <source>Refresh</source>
        <translation>Actualizar</translation>
    </message>
    <message>
        <source>Also remove all content from the player (format)</source>
        <translation>Eliminar también todo el contenido del reproductor (formatear)</translation>
    </message>
    <message>
        <source>The upgrade is being applied to your player now. Do not unplug the USB cable or power off the player until it is complete.</source>
        <translation>Se está aplicando la actualización al reproductor. No desconecte el cable USB ni apague el reproductor hasta que finalice.</translation>
    </message>
    <message>
        <source>The upgrade has been applied successfully.</source>
        <translation>La actualización se ha aplicado correctamente.</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Detalles</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Atrás</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Siguiente &gt;</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>Finalizar</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Sí</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;No</translation>
    </message>
    <message>
        <source>Are you sure you wish to cancel the upgrade process?

Cancelling a partially complete upgrade can cause your player to become unoperational until you successfully complete an upgrade.</source>
        <translation>¿Seguro que desea cancelar la actualización?

Si cancela una actualización a medio aplicar, el reproductor puede dejar de funcionar hasta que complete correctamente una actualización.</translation>
    </message>
    <message>
        <source>Veltrane Firmware Wizard</source>
        <translation>Asistente de firmware de Veltrane</translation>
    </message>
    <message>
        <source>This wizard will allow you to transfer firmware version %1 to your Veltrane player.</source>
        <translation>Este asistente le permite transferir la versión %1 del firmware a su reproductor Veltrane.</translation>
    </message>
    <message>
        <source>Before starting the upgrade you should ensure that your player contains a new or fully charged battery, is connected to your computer via USB and is switched on.</source>
        <translation>Antes de iniciar la actualización, asegúrese de que el reproductor tiene una batería nueva o totalmente cargada, está conectado al equipo mediante USB y está encendido.</translation>
    </message>
    <message>
        <source>No players could be found.</source>
        <translation>No se ha encontrado ningún reproductor.</translation>
    </message>
    <message>
        <source>Player</source>
        <translation>Reproductor</translation>
    </message>
    <message>
        <source>Unavailable</source>
        <translation>No disponible</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>Versión actual</translation>
    </message>
    <message>
        <source>The player was not in &quot;recovery mode&quot;. Please use the Back button and follow the on-screen instructions.</source>
        <translation>El reproductor no estaba en &quot;modo de recuperación&quot;. Utilice el botón Atrás y siga las instrucciones de la pantalla.</translation>
    </message>
    <message>
        <source>Are you sure you want to format your player?

Formatting the player removes your music, playlists and settings.</source>
        <translation>¿Seguro que desea formatear el reproductor?

Al formatearlo se eliminan la música, las listas de reproducción y la configuración.</translation>
    </message>
    <message>
        <source>The upgrade was unsuccessful.</source>
        <translation>No se ha podido realizar la actualización.</translation>
    </message>
    <message>
        <source>Firmware Wizard</source>
        <translation>Asistente de firmware</translation>
    </message>
</context>
</TS>
