<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt" sourcelanguage="en">
<context>
    <name>Wizard</name>
    <message>
        <source>Refresh</source>
        <translation>Actualizar</translation>
    </message>
    <message>
        <source>Also remove all content from the player (format)</source>
        <translation>Remover também todo o conteúdo do leitor (formatar)</translation>
    </message>
    <message>
        <source>The upgrade is being applied to your player now. Do not unplug the USB cable or power off the player until it is complete.</source>
        <translation>A actualização está a ser aplicada ao leitor. Não desligue o cabo USB nem desligue o leitor até que esteja concluída.</translation>
    </message>
    <message>
        <source>The upgrade has been applied successfully.</source>
        <translation>A actualização foi aplicada com êxito.</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Detalhes</translation>
    </message>
    <message>
        <source>&lt; &amp;Back</source>
        <translation>&lt; &amp;Anterior</translation>
    </message>
    <message>
        <source>&amp;Next &gt;</source>
        <translation>&amp;Seguinte &gt;</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>Concluir</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Sim</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Não</translation>
    </message>
    <message>
        <source>Are you sure you wish to cancel the upgrade process?

Cancelling a partially complete upgrade can cause your player to become unoperational until you successfully complete an upgrade.</source>
        <translation>Tem a certeza de que pretende cancelar a actualização?

Cancelar uma actualização parcialmente concluída pode deixar o leitor inoperacional até concluir uma actualização com êxito.</translation>
    </message>
    <message>
        <source>Veltrane Firmware Wizard</source>
        <translation>Assistente de firmware Veltrane</translation>
    </message>
    <message>
        <source>This wizard will allow you to transfer firmware version %1 to your Veltrane player.</source>
        <translation>Este assistente permite transferir a versão %1 do firmware para o leitor Veltrane.</translation>
    </message>
    <message>
        <source>Before starting the upgrade you should ensure that your player contains a new or fully charged battery, is connected to your computer via USB and is switched on.</source>
        <translation>Antes de iniciar a actualização, certifique-se de que o leitor tem uma bateria nova ou totalmente carregada, está ligado ao computador por USB e está ligado.</translation>
    </message>
    <message>
        <source>No players could be found.</source>
        <translation>Não foi encontrado nenhum leitor.</translation>
    </message>
    <message>
        <source>Player</source>
        <translation>Leitor</translation>
    </message>
    <message>
        <source>Unavailable</source>
        <translation>Indisponível</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>Versão actual</translation>
    </message>
    <message>
        <source>The player was not in &quot;recovery mode&quot;. Please use the Back button and follow the on-screen instructions.</source>
        <translation>O leitor não estava em &quot;modo de recuperação&quot;. Utilize o botão Anterior e siga as instruções apresentadas no ecrã.</translation>
    </message>
    <message>
        <source>Are you sure you want to format your player?

Formatting the player removes your music, playlists and settings.</source>
        <translation>Tem a certeza de que pretende formatar o leitor?

A formatação remove a música, as listas de reprodução e as definições do leitor.</translation>
    </message>
    <message>
        <source>The upgrade was unsuccessful.</source>
        <translation>A actualização não foi concluída com êxito.</translation>
    </message>
    <message>
        <source>Firmware Wizard</source>
        <translation>Assistente de firmware</translation>
    </message>
</context>
</TS>
