<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>StreamingPreferencesTest</name>
    <message>
        <source>Streaming preferences</source>
        <translation>Préférences de diffusion</translation>
    </message>
</context>
</TS>
