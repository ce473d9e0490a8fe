<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The tracker window's texts in English (SIFT_UI_LANGUAGE "en"). The
     sources are the program's own Chinese texts; lrelease compiles this file
     into the program. -->
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>TrackerWindow</name>
    <message><source>跟踪中</source><translation>Tracking</translation></message>
    <message><source>保持上次位置</source><translation>Holding last position</translation></message>
    <message><source>重新定位中</source><translation>Relocating</translation></message>
    <message><source>待确认</source><translation>Unsure</translation></message>
    <message><source>搜索中</source><translation>Searching</translation></message>
    <message><source>等待游戏窗口</source><translation>Waiting for the game window</translation></message>
    <message><source>已暂停</source><translation>Paused</translation></message>
    <message><source>定位 %1/s</source><translation>Fixes %1/s</translation></message>
    <message><source>定位 ---</source><translation>Fixes ---</translation></message>
    <message><source>重新定位 (搜索整张地图)</source><translation>Re-locate (search the whole map)</translation></message>
    <message><source>手动设定位置…</source><translation>Set position by hand…</translation></message>
    <message><source>重新框选小地图…</source><translation>Pick the minimap again…</translation></message>
    <message><source>暂停</source><translation>Pause</translation></message>
    <message><source>放大</source><translation>Zoom in</translation></message>
    <message><source>缩小</source><translation>Zoom out</translation></message>
    <message><source>原始大小</source><translation>Original size</translation></message>
    <message><source>朝向向上 (随小地图旋转)</source><translation>Heading up (turn with the minimap)</translation></message>
    <message><source>不透明度</source><translation>Opacity</translation></message>
    <message><source>点击穿透 (用快捷键关闭)</source><translation>Click-through (the hotkey turns it off)</translation></message>
    <message><source>退出</source><translation>Quit</translation></message>
    <message><source>手动设定位置: 点击你在地图上的位置 (Esc 取消)</source><translation>Set position: click where you are on the map (Esc cancels)</translation></message>
</context>
</TS>
